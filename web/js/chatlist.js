// The chat list (GET /chats): each chat with its last message, when that
// came and how many are unread, the most recent activity first. Live events
// keep it current between reads: a new message moves its chat to the top
// and, unless it is your own, raises the count; a read clears it.

import { call, ok, reason } from './api.js';
import { coalesced } from './coalesce.js';
import { h, place, say } from './dom.js';
import { cmp, sameChat } from './history.js';
import { listTime, toDate } from './time.js';

const PAGE = 50;
const MOST = 200; // the most one read asks for
const CAP = 999; // counts stop here on the server too
const PREVIEW = 200; // characters of the last message the server sends

export class ChatList {
  // changed(): called after every change, to keep the open chat in step.
  constructor(app, changed) {
    this.app = app;
    this.changed = changed;
    this.items = []; // most recent activity first
    this.next = null; // where the next page starts, when there is one
    this.current = null; // the open chat's id
    this.rows = new Map(); // chat id -> its <li>
    this.el = h('ul', { class: 'chat-list', id: 'chat-list', 'aria-label': 'Chats' });
    this.more = h('button', { type: 'button', class: 'link', hidden: true, onclick: () => this.loadMore() }, 'More chats');
    this.empty = h('p', { class: 'muted', hidden: true }, 'No chats yet. Start one below.');
    this.status = h('p', { class: 'status', role: 'status' });
    // Reads the list again, as many chats as are shown (a page at least).
    // Calls made while a read runs are folded into one more read after it.
    this.refresh = coalesced(() => this.read());
  }

  get(id) {
    return this.items.find((c) => sameChat(c.id, id)) || null;
  }

  nameOf(id) {
    return this.get(id)?.name || 'Chat';
  }

  mine(senderId) {
    return Boolean(senderId) && senderId === this.app.myId;
  }

  // One read of the list (through refresh).
  async read() {
    const limit = Math.min(MOST, Math.max(PAGE, this.items.length));
    const arrived = [];
    this.during = arrived;
    let answer;
    try {
      answer = await call('GET', `/chats?limit=${limit}`);
    } finally {
      this.during = null;
    }
    if (!ok(answer) || !Array.isArray(answer.data?.chats)) {
      say(this.status, reason(answer, 'The chats could not be read.'));
      return;
    }
    say(this.status, '');
    this.items = answer.data.chats;
    this.next = answer.data.next ?? null;
    // What the feed brought meanwhile may be newer than what was read.
    for (const apply of arrived) apply();
    this.render();
  }

  async loadMore() {
    if (!this.next) return;
    const answer = await call('GET', `/chats?limit=${PAGE}&before=${encodeURIComponent(this.next)}`);
    if (!ok(answer) || !Array.isArray(answer.data?.chats)) return say(this.status, reason(answer, 'The chats could not be read.'));
    for (const c of answer.data.chats) if (!this.get(c.id)) this.items.push(c);
    this.next = answer.data.next ?? null;
    this.render();
  }

  // Makes a change from the live feed, and again on the result of a read
  // that is under way (the server may have answered from before it). Each
  // change can be made twice to the same effect.
  live(apply) {
    this.during?.push(apply);
    apply();
    this.render();
  }

  // A message from the live feed.
  onMessage(m) {
    this.live(() => {
      const item = this.get(m.chat_id);
      if (!item) return this.refresh(); // a chat further down, or new to us
      if (item.last_message && cmp(m.id, item.last_message.id) <= 0) return;
      item.last_message = {
        id: m.id,
        sender_id: m.sender?.id,
        sender_username: m.sender?.username,
        preview: [...m.content].slice(0, PREVIEW).join(''),
        sent_time: m.sent_time || new Date().toISOString(),
      };
      const read = item.read_up_to && cmp(item.read_up_to, m.id) >= 0;
      if (!this.mine(m.sender?.id) && !read) {
        if (item.unread >= CAP) item.unread_capped = true;
        else item.unread += 1;
      }
      this.items = [item, ...this.items.filter((c) => c !== item)];
    });
  }

  onEdited(m) {
    this.live(() => {
      const item = this.get(m.chat_id);
      if (item?.last_message?.id === m.id) item.last_message.preview = [...m.content].slice(0, PREVIEW).join('');
    });
  }

  // A deleted message may have been the last one or an unread one: the
  // server knows what shows now.
  onDeleted(chatId, id) {
    const item = this.get(chatId);
    if (item && (item.unread > 0 || item.last_message?.id === String(id))) this.refresh();
  }

  // A read marker moved: your own (here or in another tab) or, in a direct
  // chat, the other person's.
  onRead(chatId, userId, upTo) {
    upTo = String(upTo);
    this.live(() => {
      const item = this.get(chatId);
      if (!item) return;
      if (this.mine(userId)) {
        if (!item.read_up_to || cmp(upTo, item.read_up_to) > 0) item.read_up_to = upTo;
        if (!item.last_message || cmp(upTo, item.last_message.id) >= 0) {
          item.unread = 0;
          item.unread_capped = false;
        } else if (item.unread > 0) {
          this.refresh(); // some are still unread; the server counts them
        }
      } else if (item.type === 'direct' && (!item.peer_read_up_to || cmp(upTo, item.peer_read_up_to) > 0)) {
        item.peer_read_up_to = upTo;
      }
    });
  }

  setCurrent(id) {
    this.current = id;
    this.render();
  }

  unreadChats() {
    return this.items.filter((c) => c.unread > 0 || c.unread_capped).length;
  }

  render() {
    const rows = [];
    const seen = new Set();
    for (const item of this.items) {
      if (seen.has(item.id)) continue;
      seen.add(item.id);
      let row = this.rows.get(item.id);
      if (!row) {
        row = h('li', {}, h('a', { href: `#/chat/${item.id}`, 'data-chat': item.id }));
        this.rows.set(item.id, row);
      }
      this.fill(row.firstChild, item);
      rows.push(row);
    }
    for (const id of this.rows.keys()) if (!seen.has(id)) this.rows.delete(id);
    place(this.el, rows);
    this.empty.hidden = rows.length > 0;
    this.more.hidden = !this.next || this.el.hidden;
    this.changed?.();
  }

  fill(a, item) {
    const last = item.last_message;
    const when = toDate(last?.sent_time);
    const count = item.unread_capped ? `${CAP}+` : item.unread > 0 ? String(item.unread) : '';
    a.replaceChildren(
      h('span', { class: 'line' },
        h('span', { class: 'chat-name' }, item.name || 'Chat'),
        when && h('time', { datetime: last.sent_time }, listTime(when))),
      h('span', { class: 'line' },
        h('span', { class: 'preview' }, last ? this.previewOf(item, last) : 'No messages yet'),
        count && h('span', { class: 'badge' }, count, h('span', { class: 'sr-only' }, ' unread'))),
    );
    if (this.current && sameChat(item.id, this.current)) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }

  previewOf(item, last) {
    if (this.mine(last.sender_id)) return `You: ${last.preview}`;
    if (item.type === 'group' && last.sender_username) return `${last.sender_username}: ${last.preview}`;
    return last.preview;
  }
}
