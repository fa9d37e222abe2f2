// One chat's messages as loaded so far, read in pages when the server
// accepts the page parameters of GET /chat/:id (limit, before, after) and as
// the whole history when it refuses them (400) or ignores them (it then
// answers more than the limit, or messages outside the asked range).

import { call, ok, reason } from './api.js';

export const PAGE = 50;
const WINDOW = 1000; // the most one refresh asks for

const idOf = (m) => Number(m.ID);

export class History {
  constructor(chatId) {
    this.chatId = chatId;
    this.messages = []; // oldest first
    this.paging = true; // the server pages; turned off once it shows it does not
    this.hasOlder = false;
  }

  async get(query) {
    const base = `/chat/${encodeURIComponent(this.chatId)}`;
    if (this.paging && query) {
      const answer = await call('GET', `${base}?${query}`);
      if (ok(answer) && Array.isArray(answer.data)) return { list: answer.data, paged: true };
      if (answer.status !== 400) throw new Error(reason(answer));
      this.paging = false;
    }
    const answer = await call('GET', base);
    if (!ok(answer)) throw new Error(reason(answer, 'This chat could not be read.'));
    return { list: Array.isArray(answer.data) ? answer.data : [], paged: false };
  }

  // The newest page, or everything.
  async load() {
    const { list, paged } = await this.get(`limit=${PAGE}`);
    if (paged && list.length > PAGE) this.paging = false;
    this.messages = sorted(list);
    this.hasOlder = this.paging && list.length === PAGE;
  }

  // Prepends the page before the oldest loaded message; returns how many
  // were added.
  async loadOlder() {
    if (!this.paging || !this.hasOlder || this.messages.length === 0) return 0;
    const oldest = idOf(this.messages[0]);
    const { list } = await this.get(`limit=${PAGE}&before=${oldest}`);
    if (!this.paging || list.some((m) => idOf(m) >= oldest)) {
      // The parameters were ignored: this is the whole history.
      this.paging = false;
      this.hasOlder = false;
      const before = this.messages.length;
      this.messages = sorted(list);
      return this.messages.length - before;
    }
    this.hasOlder = list.length === PAGE;
    this.messages = sorted([...list, ...this.messages]);
    return list.length;
  }

  // Reads again what is loaded (and anything newer): new messages appear,
  // deleted ones go. Returns true when something changed.
  async refresh() {
    let fresh;
    let keepBelow = -Infinity;
    if (this.paging && this.messages.length > 0) {
      keepBelow = idOf(this.messages[0]);
      const { list, paged } = await this.get(`limit=${WINDOW}&after=${keepBelow - 1}`);
      if (paged && list.some((m) => idOf(m) < keepBelow)) this.paging = false;
      if (!paged || !this.paging) keepBelow = -Infinity;
      fresh = list;
    } else {
      fresh = (await this.get(this.paging ? `limit=${PAGE}` : '')).list;
    }
    const kept = this.messages.filter((m) => idOf(m) < keepBelow);
    const next = sorted([...kept, ...fresh]);
    const changed =
      next.length !== this.messages.length ||
      next.some((m, i) => idOf(m) !== idOf(this.messages[i]));
    this.messages = next;
    return changed;
  }

  add(message) {
    if (this.messages.some((m) => idOf(m) === idOf(message))) return false;
    this.messages = sorted([...this.messages, message]);
    return true;
  }

  remove(id) {
    const before = this.messages.length;
    this.messages = this.messages.filter((m) => idOf(m) !== Number(id));
    return this.messages.length !== before;
  }
}

function sorted(list) {
  const seen = new Map();
  for (const m of list) seen.set(idOf(m), m);
  return [...seen.values()].sort((a, b) => idOf(a) - idOf(b));
}
