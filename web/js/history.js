// One chat's messages as loaded so far: an unbroken run of them, oldest
// first, read a page at a time from GET /chats/:id/messages. The run is
// normally the newest messages and grows back in time as the reader
// scrolls up; opened at a search result it is the page around that message
// and grows both ways.

import { call, ok, reason } from './api.js';

export const PAGE = 50;
const WINDOW = 1000; // the most one refresh asks for

// Message identifiers are decimal text of 64-bit numbers.
export function cmp(a, b) {
  const x = BigInt(a);
  const y = BigInt(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Chat identifiers are compared without regard to letter case.
export const sameChat = (a, b) => String(a).toLowerCase() === String(b).toLowerCase();

// A message in one shape however it came: the objects of the richer routes
// and of message.updated as they are, and the stored rows of
// message.created (sender and chat as nested records) brought to it.
export function messageOf(raw) {
  if (!raw || typeof raw !== 'object') return null;
  if (raw.id !== undefined && raw.id !== null) {
    return {
      id: String(raw.id),
      chat_id: raw.chat_id,
      sender: raw.sender || {},
      content: raw.content ?? '',
      sent_time: raw.sent_time ?? null,
      edited_time: raw.edited_time ?? null,
    };
  }
  if (raw.ID === undefined || raw.ID === null) return null;
  const u = raw.UserTable || {};
  return {
    id: String(raw.ID),
    chat_id: raw.ChatTableID,
    sender: { id: raw.UserTableID || u.ID, username: u.Username, first_name: u.FirstName, last_name: u.LastName },
    content: raw.Content ?? '',
    sent_time: raw.sent_time ?? null,
    edited_time: raw.edited_time ?? null,
  };
}

function sorted(list) {
  const byId = new Map();
  for (const m of list) byId.set(m.id, m);
  return [...byId.values()].sort((a, b) => cmp(a.id, b.id));
}

export class History {
  constructor(chatId) {
    this.chatId = chatId;
    this.messages = []; // oldest first
    this.hasOlder = false;
    this.hasNewer = false; // the run stops short of the newest message
  }

  get newest() {
    return this.messages.at(-1) || null;
  }

  find(id) {
    return this.messages.find((m) => m.id === String(id)) || null;
  }

  async get(query) {
    const answer = await call('GET', `/chats/${encodeURIComponent(this.chatId)}/messages?${query}`);
    if (!ok(answer) || !Array.isArray(answer.data)) throw new Error(reason(answer, 'This chat could not be read.'));
    return answer.data.map(messageOf).filter(Boolean);
  }

  // The newest page.
  async load() {
    const list = await this.get(`limit=${PAGE}`);
    this.messages = sorted(list);
    this.hasOlder = list.length === PAGE;
    this.hasNewer = false;
  }

  // Half a page before message `id` and half a page from it on. Returns
  // whether the message is there.
  async loadAround(id) {
    const half = PAGE / 2;
    const older = sorted(await this.get(`limit=${half}&before=${id}`));
    const newer = await this.get(`limit=${half + 1}&after=${older.at(-1)?.id ?? 0}`);
    this.messages = sorted([...older, ...newer]);
    this.hasOlder = older.length === half;
    this.hasNewer = newer.length === half + 1;
    return this.find(id) !== null;
  }

  // The page before the oldest loaded message; returns how many came.
  async loadOlder() {
    if (!this.hasOlder || this.messages.length === 0) return 0;
    const list = await this.get(`limit=${PAGE}&before=${this.messages[0].id}`);
    this.hasOlder = list.length === PAGE;
    this.messages = sorted([...list, ...this.messages]);
    return list.length;
  }

  // The page after the newest loaded message; returns how many came.
  async loadNewer() {
    if (!this.hasNewer || this.messages.length === 0) return 0;
    const list = await this.get(`limit=${PAGE}&after=${this.newest.id}`);
    this.hasNewer = list.length === PAGE;
    this.messages = sorted([...this.messages, ...list]);
    return list.length;
  }

  // Reads again the messages from `id` on (all that is loaded when no id is
  // given) and what came after them: new ones appear, edits show, deleted
  // ones go.
  async refresh(id = this.messages[0]?.id) {
    if (id === undefined) return this.load();
    const list = await this.get(`limit=${WINDOW}&after=${BigInt(id) - 1n}`);
    const kept = this.messages.filter((m) => cmp(m.id, id) < 0);
    this.messages = sorted([...kept, ...list]);
    this.hasNewer = list.length === WINDOW;
  }

  // A new message from the live feed, added at its place unless the loaded
  // run stops short of the newest (it is read when scrolled to). Returns
  // whether it was added.
  add(message) {
    if (this.hasNewer || this.find(message.id)) return false;
    if (this.hasOlder && this.messages.length && cmp(message.id, this.messages[0].id) < 0) return false;
    this.messages = sorted([...this.messages, message]);
    return true;
  }

  // An edited message in place of the loaded one. Returns whether it was
  // loaded and differs.
  update(message) {
    const i = this.messages.findIndex((m) => m.id === message.id);
    if (i < 0) return false;
    const old = this.messages[i];
    if (old.content === message.content && old.edited_time === message.edited_time && (old.sent_time || !message.sent_time)) return false;
    this.messages[i] = { ...message, sent_time: message.sent_time || old.sent_time };
    return true;
  }

  remove(id) {
    const before = this.messages.length;
    this.messages = this.messages.filter((m) => m.id !== String(id));
    return this.messages.length !== before;
  }
}
