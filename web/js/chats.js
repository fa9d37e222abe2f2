// The chat screen: the chat list and search beside the open chat (on a
// narrow screen one at a time). The open chat shows its messages by day in
// the reader's local time, sends, edits and deletes your own messages,
// moves your read marker, and in a direct chat says when the other person
// has seen your last message.

import { call, ok, reason } from './api.js';
import { ChatList } from './chatlist.js';
import { coalesced } from './coalesce.js';
import { clear, field, h, place, say } from './dom.js';
import { cmp, History, messageOf, sameChat } from './history.js';
import { SearchBox } from './search.js';
import { clockText, dayKey, dayText, fullText, toDate } from './time.js';

const EDGE = 40; // pixels from either end of the messages that load more

export class ChatsScreen {
  constructor(app) {
    this.app = app;
    this.history = null;
    this.shown = new Map(); // message id -> { el, m, mine } as rendered
    this.days = new Map(); // day key (YYYY-MM-DD) -> its heading
    this.editing = null; // id of the message being edited
    this.readSent = new Map(); // chat id -> the newest id sent as read
    this.list = new ChatList(app, () => this.listChanged());
    // Reads the list and the open chat again (the poll, and after a resync).
    // Calls that arrive while one runs are folded into one more run after it.
    this.poll = coalesced(() => this.reread());
    this.search = new SearchBox(app, (open) => {
      this.list.el.hidden = open;
      this.list.more.hidden = open || !this.list.next;
    });
    this.build();
    document.addEventListener('visibilitychange', () => this.markRead());
  }

  build() {
    const direct = field('Username', { name: 'direct-username', autocomplete: 'off', required: true });
    const directStatus = h('p', { class: 'status', role: 'status' });
    const directForm = h('form', { id: 'direct-form', class: 'inline-form' }, h('h3', {}, 'Direct chat'), direct.row, h('button', { type: 'submit' }, 'Open'), directStatus);
    directForm.addEventListener('submit', (e) => {
      e.preventDefault();
      this.openDirect(direct.input, directStatus);
    });

    const groupName = field('Group name', { name: 'group-name', autocomplete: 'off' });
    const members = field('Members (usernames, separated by commas)', { name: 'group-members', autocomplete: 'off', required: true });
    const groupStatus = h('p', { class: 'status', role: 'status' });
    const groupForm = h('form', { id: 'group-form', class: 'inline-form' }, h('h3', {}, 'New group'), groupName.row, members.row, h('button', { type: 'submit' }, 'Create group'), groupStatus);
    groupForm.addEventListener('submit', (e) => {
      e.preventDefault();
      this.createGroup(groupName.input, members.input, groupStatus);
    });

    this.side = h('section', { class: 'side', 'aria-label': 'Chat list' },
      h('h2', {}, 'Chats'), this.search.el, this.list.status, this.list.el, this.list.more, this.list.empty,
      h('details', { class: 'new-chat', open: true }, h('summary', {}, 'Start a chat'), directForm, groupForm));

    this.title = h('h2', { id: 'chat-title' });
    this.back = h('button', { type: 'button', class: 'back', onclick: () => this.app.go('#/chats') }, '← Chats');
    this.messagesEl = h('ol', { class: 'messages', id: 'messages', 'aria-label': 'Messages', 'aria-live': 'polite' });
    this.older = h('p', { class: 'muted edge' });
    this.newer = h('p', { class: 'muted edge', hidden: true }, 'Scroll down for newer messages');
    this.scroller = h('div', { class: 'scroller' }, this.older, this.messagesEl, this.newer);
    this.scroller.addEventListener('scroll', () => {
      const s = this.scroller;
      if (s.scrollTop < EDGE) this.loadOlder();
      if (s.scrollHeight - s.scrollTop - s.clientHeight < EDGE) this.loadNewer();
    });
    this.seen = h('p', { class: 'seen', id: 'seen' }, 'Seen');

    const text = field('Message', { name: 'message', rows: 2, placeholder: 'Write a message; Enter sends, Shift+Enter starts a new line, ↑ edits your last one', autocomplete: 'off' }, 'textarea');
    this.label = text.row.querySelector('label');
    this.input = text.input;
    this.input.addEventListener('keydown', (e) => this.key(e));
    this.composeStatus = h('p', { class: 'status', role: 'status' });
    this.sendButton = h('button', { type: 'submit' }, 'Send');
    this.cancelButton = h('button', { type: 'button', class: 'link', hidden: true, onclick: () => this.cancelEdit() }, 'Cancel');
    this.compose = h('form', { class: 'compose', id: 'compose' }, text.row, this.sendButton, this.cancelButton, this.composeStatus);
    this.compose.addEventListener('submit', (e) => {
      e.preventDefault();
      this.send();
    });
    this.main = h('section', { class: 'chat', 'aria-labelledby': 'chat-title' }, h('header', { class: 'chat-head' }, this.back, this.title), this.scroller, this.compose);
    this.placeholder = h('section', { class: 'chat empty' }, h('p', { class: 'muted' }, 'Choose a chat.'));
    this.root = h('div', { class: 'chats' }, this.side, this.placeholder);
  }

  // Shows the list alone, or the list and chat `id`, opened at message
  // `target` when one is given.
  async show(root, id, target) {
    if (this.root.parentNode !== root) root.append(this.root);
    this.root.classList.toggle('has-chat', Boolean(id));
    await this.list.refresh();
    if (!id) {
      this.history = null;
      this.cancelEdit();
      this.list.setCurrent(null);
      place(this.root, [this.side, this.placeholder]);
      return;
    }
    place(this.root, [this.side, this.main]);
    if (target || !this.history || !sameChat(this.history.chatId, id)) await this.open(id, target);
    // Once there, the address names the chat alone: a reload opens it at
    // its newest messages.
    if (target) window.history.replaceState(null, '', `#/chat/${id}`);
    this.list.setCurrent(id);
    this.markRead();
  }

  async open(id, target) {
    const history = new History(id);
    this.history = history;
    this.shown.clear();
    this.days = new Map();
    clear(this.messagesEl);
    this.cancelEdit();
    this.title.textContent = this.list.nameOf(id);
    say(this.composeStatus, '');
    let found = false;
    try {
      if (target) found = await history.loadAround(target);
      else await history.load();
    } catch (e) {
      say(this.composeStatus, e.message);
    }
    if (this.history !== history) return;
    this.render(target ? 'none' : 'bottom');
    if (!target) return this.input.focus();
    const el = this.shown.get(String(target))?.el;
    if (!found || !el) return say(this.composeStatus, 'That message is no longer in this chat.');
    for (const old of this.messagesEl.querySelectorAll('.highlight')) old.classList.remove('highlight');
    el.classList.add('highlight');
    el.scrollIntoView({ block: 'center' });
    el.focus({ preventScroll: true });
  }

  listChanged() {
    if (this.history) this.title.textContent = this.list.nameOf(this.history.chatId);
    this.placeSeen();
    const n = this.list.unreadChats();
    document.title = n ? `(${n}) Messenger` : 'Messenger';
  }

  isMine(m) {
    const me = this.app.myId;
    if (me && m.sender?.id) return m.sender.id === me;
    const name = this.app.me?.username;
    return Boolean(name) && m.sender?.username?.toLowerCase() === name.toLowerCase();
  }

  async loadOlder() {
    const history = this.history;
    if (!history?.hasOlder || this.loadingOlder) return;
    this.loadingOlder = true;
    const height = this.scroller.scrollHeight;
    try {
      if (await history.loadOlder() && history === this.history) {
        this.render('none');
        this.scroller.scrollTop += this.scroller.scrollHeight - height;
      }
    } catch (e) {
      say(this.composeStatus, e.message);
    } finally {
      this.loadingOlder = false;
    }
  }

  async loadNewer() {
    const history = this.history;
    if (!history?.hasNewer || this.loadingNewer) return;
    this.loadingNewer = true;
    try {
      if (await history.loadNewer() && history === this.history) {
        this.render('none');
        this.markRead();
      }
    } catch (e) {
      say(this.composeStatus, e.message);
    } finally {
      this.loadingNewer = false;
    }
  }

  // Brings the elements in line with the loaded messages, a heading before
  // each day's first. `scroll`: 'bottom' goes to the newest, 'stick' stays
  // at the bottom when it was there, 'none' leaves the position.
  render(scroll = 'stick') {
    const history = this.history;
    if (!history) return;
    const s = this.scroller;
    const atBottom = s.scrollHeight - s.scrollTop - s.clientHeight < 80;
    const nodes = [];
    const ids = new Set();
    const days = new Map(); // day key -> its heading
    for (const m of history.messages) {
      const sent = toDate(m.sent_time);
      const key = sent && dayKey(sent);
      if (key && !days.has(key)) {
        const heading = this.days.get(key) || h('li', { class: 'day' }, h('time', { datetime: key }));
        const text = dayText(sent); // "Today" turns into "Yesterday"
        if (heading.textContent !== text) heading.firstChild.textContent = text;
        days.set(key, heading);
        nodes.push(heading);
      }
      let entry = this.shown.get(m.id);
      if (!entry) {
        entry = { el: h('li', { 'data-id': m.id, tabindex: '-1' }), m: null };
        this.shown.set(m.id, entry);
      }
      const mine = this.isMine(m);
      const was = entry.m;
      if (!was || was.content !== m.content || was.edited_time !== m.edited_time || was.sent_time !== m.sent_time || entry.mine !== mine) {
        this.fill(entry.el, m, mine);
        entry.mine = mine;
      }
      entry.m = m;
      nodes.push(entry.el);
      ids.add(m.id);
    }
    for (const id of this.shown.keys()) if (!ids.has(id)) this.shown.delete(id);
    this.days = days;
    place(this.messagesEl, nodes);
    this.placeSeen();
    this.older.textContent = history.hasOlder ? 'Scroll up for older messages' : history.messages.length ? 'Start of the chat' : 'No messages yet';
    this.newer.hidden = !history.hasNewer;
    if (scroll === 'bottom' || (scroll === 'stick' && atBottom && !history.hasNewer)) s.scrollTop = s.scrollHeight;
  }

  fill(el, m, mine) {
    const sender = m.sender || {};
    if (sender.id && sender.username) this.app.people.set(sender.id, sender.username);
    const name = mine ? 'You' : [sender.first_name, sender.last_name].filter(Boolean).join(' ') || sender.username || 'Someone';
    const sent = toDate(m.sent_time);
    const edited = toDate(m.edited_time);
    const parts = [
      h('span', { class: 'sender' }, name),
      h('p', { class: 'content' }, m.content),
      h('p', { class: 'meta' },
        sent && h('time', { datetime: m.sent_time, title: fullText(sent) }, clockText(sent)),
        edited && ' ',
        edited && h('span', { class: 'edited', title: `Edited ${fullText(edited)}` }, 'edited')),
    ];
    if (mine) {
      parts.push(h('div', { class: 'actions' },
        h('button', { type: 'button', class: 'edit', 'aria-label': 'Edit this message', onclick: () => this.startEdit(m.id) }, 'Edit'),
        h('button', { type: 'button', class: 'delete', 'aria-label': 'Delete this message', onclick: () => this.remove(m.id) }, 'Delete')));
    }
    el.classList.add('message');
    el.classList.toggle('mine', mine);
    el.replaceChildren(...parts);
  }

  // "Seen" under your last message of a direct chat once the other
  // person's read marker has reached it.
  placeSeen() {
    const history = this.history;
    const chat = history && this.list.get(history.chatId);
    const last = history && !history.hasNewer ? history.messages.findLast((m) => this.isMine(m)) : null;
    const seen = chat?.type === 'direct' && last && chat.peer_read_up_to && cmp(chat.peer_read_up_to, last.id) >= 0;
    const el = seen && this.shown.get(last.id)?.el;
    if (el) {
      if (this.seen.parentNode !== el) el.append(this.seen);
    } else {
      this.seen.remove();
    }
  }

  // Moves your read marker to the newest message shown, when the chat is
  // open in a visible tab and that message is not read yet.
  async markRead() {
    const history = this.history;
    const newest = history?.newest;
    if (!newest || this.app.chats !== this || !this.app.onScreen('chats') || document.visibilityState !== 'visible') return;
    const chat = this.list.get(history.chatId);
    const sent = this.readSent.get(history.chatId);
    if (sent && cmp(sent, newest.id) >= 0) return;
    if (chat && !chat.unread && !chat.unread_capped && (this.isMine(newest) || (chat.read_up_to && cmp(chat.read_up_to, newest.id) >= 0))) return;
    this.readSent.set(history.chatId, newest.id);
    if (chat && this.app.myId) this.list.onRead(history.chatId, this.app.myId, newest.id);
    const answer = await call('POST', `/chats/${encodeURIComponent(history.chatId)}/read`, { up_to: newest.id });
    if (!ok(answer)) this.readSent.delete(history.chatId); // tried again at the next occasion
  }

  key(e) {
    if (e.isComposing) return;
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      this.send();
    } else if (e.key === 'Escape' && this.editing) {
      e.preventDefault();
      this.cancelEdit();
    } else if (e.key === 'ArrowUp' && !this.editing && this.input.value === '' && !e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey) {
      const last = this.history?.messages.findLast((m) => this.isMine(m));
      if (last) {
        e.preventDefault();
        this.startEdit(last.id);
      }
    }
  }

  // Runs `change` (which resizes the composer) and keeps the messages
  // scrolled to the bottom if they were.
  keepBottom(change) {
    const s = this.scroller;
    const atBottom = s.scrollHeight - s.scrollTop - s.clientHeight < 20;
    change();
    if (atBottom) s.scrollTop = s.scrollHeight;
  }

  startEdit(id) {
    const m = this.history?.find(id);
    if (!m) return;
    this.keepBottom(() => this.showEditing(m));
    this.input.focus();
    this.input.setSelectionRange(m.content.length, m.content.length);
  }

  showEditing(m) {
    this.editing = m.id;
    this.input.value = m.content;
    this.label.textContent = 'Edit your message';
    this.sendButton.textContent = 'Save';
    this.cancelButton.hidden = false;
    this.compose.classList.add('editing');
    say(this.composeStatus, 'Editing: Enter saves, Escape cancels.', 'ok');
  }

  cancelEdit() {
    if (!this.editing) return;
    this.keepBottom(() => {
      this.editing = null;
      this.input.value = '';
      this.label.textContent = 'Message';
      this.sendButton.textContent = 'Send';
      this.cancelButton.hidden = true;
      this.compose.classList.remove('editing');
      say(this.composeStatus, '');
    });
  }

  async saveEdit() {
    const id = this.editing;
    const content = this.input.value;
    if (!content.trim()) return say(this.composeStatus, 'A message cannot be empty; delete it instead.');
    if (this.history?.find(id)?.content === content) return this.cancelEdit();
    const answer = await call('POST', '/edit/message', { id, content });
    if (!ok(answer)) {
      return say(this.composeStatus, answer.status === 404 ? 'That message is no longer there.' : reason(answer, 'The message was not changed.'));
    }
    if (this.editing === id) this.cancelEdit();
    const m = messageOf(answer.data);
    if (m) this.updated(m);
  }

  updated(m) {
    this.list.onEdited(m);
    const history = this.history;
    if (history && sameChat(history.chatId, m.chat_id) && history.update(m)) this.render('none');
  }

  async send() {
    if (this.editing) return this.saveEdit();
    const history = this.history;
    const content = this.input.value;
    if (!history || !content.trim()) return;
    say(this.composeStatus, '');
    const answer = await call('POST', '/send/message', { chatID: history.chatId, content });
    if (!ok(answer)) return say(this.composeStatus, reason(answer, 'The message was not sent.'));
    if (this.input.value === content) this.input.value = '';
    // Read what came since (the live feed may bring it too; it counts once).
    try {
      if (history.hasNewer) await history.load();
      else await history.refresh(history.newest?.id);
    } catch (e) {
      return say(this.composeStatus, e.message);
    }
    if (history !== this.history) return;
    this.render('bottom');
    const newest = history.newest;
    if (newest) this.list.onMessage(newest);
    this.markRead();
  }

  async remove(id) {
    const answer = await call('DELETE', '/delete/message', { id: String(id) });
    if (!ok(answer)) return say(this.composeStatus, reason(answer, 'The message was not deleted.'));
    if (this.editing === String(id)) this.cancelEdit();
    if (this.history?.remove(id)) this.render('none');
    this.list.onDeleted(this.history?.chatId, id);
  }

  async openDirect(input, status) {
    say(status, '');
    const username = input.value.trim();
    const answer = await call('POST', '/chat/direct', { username });
    if (!ok(answer) || typeof answer.data !== 'string') return say(status, reason(answer, 'No such user.'));
    input.value = '';
    this.app.go(`#/chat/${answer.data}`);
  }

  async createGroup(nameInput, membersInput, status) {
    say(status, '');
    const names = membersInput.value.split(/[\s,]+/).filter(Boolean);
    const me = this.app.me?.username;
    if (me && !names.includes(me)) names.unshift(me);
    const answer = await call('POST', '/chat/group', { chatName: nameInput.value.trim(), users: names.map((username) => ({ username })) });
    if (!ok(answer) || typeof answer.data !== 'string') return say(status, reason(answer, 'The group could not be created.'));
    nameInput.value = '';
    membersInput.value = '';
    this.app.go(`#/chat/${answer.data}`);
  }

  // One read of the list and the open chat (through poll).
  async reread() {
    await this.list.refresh();
    const open = this.history;
    if (!open) return;
    try {
      await open.refresh();
    } catch {
      return; // the next poll tries again
    }
    if (open === this.history) {
      this.render();
      this.markRead();
    }
  }

  // One event from the live connection.
  async event(frame) {
    const open = this.history;
    const here = (chatId) => open && open === this.history && sameChat(open.chatId, chatId);
    if (frame.type === 'chat.created') {
      await this.list.refresh();
    } else if (frame.type === 'message.created') {
      const m = messageOf(frame.message);
      if (!m) return;
      // The feed's stored rows carry no time: the moment of arrival stands
      // in until the chat's own record is read.
      const untimed = !m.sent_time;
      if (untimed) m.sent_time = new Date().toISOString();
      this.list.onMessage(m);
      if (!here(m.chat_id)) return;
      if (open.add(m)) this.render();
      if (!this.isMine(m)) this.markRead();
      if (untimed) {
        try {
          await open.refresh(m.id);
          if (open === this.history) this.render();
        } catch {
          // the stand-in stays until the next read
        }
      }
    } else if (frame.type === 'message.updated') {
      const m = messageOf(frame.message);
      if (m) this.updated(m);
    } else if (frame.type === 'message.deleted') {
      this.list.onDeleted(frame.chat_id, frame.id);
      if (here(frame.chat_id) && open.remove(frame.id)) {
        if (this.editing === String(frame.id)) this.cancelEdit();
        this.render('none');
      }
    } else if (frame.type === 'chat.read') {
      this.list.onRead(frame.chat_id, frame.user_id, frame.up_to);
    }
  }
}
