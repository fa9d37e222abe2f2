// The chat list, opening a direct chat or a group, and one chat's messages
// with sending and deleting. On a narrow screen the list and the open chat
// take turns; on a wide one they sit side by side.

import { call, ok, reason } from './api.js';
import { clear, field, h, say } from './dom.js';
import { History } from './history.js';

export class ChatsScreen {
  constructor(app) {
    this.app = app;
    this.chats = [];
    this.history = null;
    this.nodes = new Map(); // message id -> element
    // Direct chats are stored under both usernames run together; they show
    // the other person's name instead once the client knows it.
    this.directWith = new Map(); // chat id -> the other username
    this.build();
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

    this.list = h('ul', { class: 'chat-list', id: 'chat-list', 'aria-label': 'Chats' });
    this.listEmpty = h('p', { class: 'muted' }, 'No chats yet. Open one below.');
    this.side = h('section', { class: 'side', 'aria-label': 'Chat list' }, h('h2', {}, 'Chats'), this.list, this.listEmpty, h('details', { class: 'new-chat', open: true }, h('summary', {}, 'Start a chat'), directForm, groupForm));

    this.title = h('h2', { id: 'chat-title' });
    this.back = h('button', { type: 'button', class: 'back', onclick: () => this.app.go('#/chats') }, '← Chats');
    this.messagesEl = h('ol', { class: 'messages', id: 'messages', 'aria-label': 'Messages', 'aria-live': 'polite' });
    this.older = h('p', { class: 'muted older' });
    this.scroller = h('div', { class: 'scroller' }, this.older, this.messagesEl);
    this.scroller.addEventListener('scroll', () => {
      if (this.scroller.scrollTop < 40) this.loadOlder();
    });
    const text = field('Message', { name: 'message', rows: 2, placeholder: 'Write a message; Enter sends, Shift+Enter starts a new line', autocomplete: 'off' }, 'textarea');
    this.composeStatus = h('p', { class: 'status', role: 'status' });
    this.input = text.input;
    this.input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        this.send();
      }
    });
    const compose = h('form', { class: 'compose', id: 'compose' }, text.row, h('button', { type: 'submit' }, 'Send'), this.composeStatus);
    compose.addEventListener('submit', (e) => {
      e.preventDefault();
      this.send();
    });
    this.main = h('section', { class: 'chat', 'aria-labelledby': 'chat-title' }, h('header', { class: 'chat-head' }, this.back, this.title), this.scroller, compose);
    this.placeholder = h('section', { class: 'chat empty' }, h('p', { class: 'muted' }, 'Choose a chat.'));
    this.root = h('div', { class: 'chats' }, this.side, this.placeholder);
  }

  // Shows the list alone, or the list and chat `id`.
  async show(root, id) {
    root.append(this.root);
    this.root.classList.toggle('has-chat', Boolean(id));
    await this.refreshList();
    if (!id) {
      this.history = null;
      this.root.replaceChildren(this.side, this.placeholder);
      return;
    }
    this.root.replaceChildren(this.side, this.main);
    if (!this.history || this.history.chatId !== id) await this.open(id);
    this.markCurrent();
  }

  async refreshList() {
    const answer = await call('GET', '/user/chat/list');
    // No chats at all is an empty body or an empty list.
    this.chats = ok(answer) && Array.isArray(answer.data) ? answer.data : this.chats;
    if (ok(answer) && !answer.data) this.chats = [];
    clear(this.list);
    const seen = new Set();
    for (const chat of this.chats) {
      if (seen.has(chat.ChatID)) continue;
      seen.add(chat.ChatID);
      this.list.append(h('li', {}, h('a', { href: `#/chat/${chat.ChatID}`, 'data-chat': chat.ChatID }, this.nameOf(chat.ChatID))));
    }
    this.listEmpty.hidden = this.chats.length > 0;
    this.markCurrent();
  }

  markCurrent() {
    for (const a of this.list.querySelectorAll('a')) {
      if (this.history && a.dataset.chat === this.history.chatId) a.setAttribute('aria-current', 'page');
      else a.removeAttribute('aria-current');
    }
  }

  nameOf(id) {
    if (this.directWith.has(id)) return this.directWith.get(id);
    const chat = this.chats.find((c) => c.ChatID === id);
    return chat ? chat.ChatName || '(no name)' : 'Chat';
  }

  // Learns from a history whether the chat is direct and with whom.
  learnDirect(id, messages) {
    const me = this.app.me?.username;
    const first = messages[0];
    if (!me || !first || first.ChatTable?.Type !== 0 || this.directWith.has(id)) return;
    const other = messages.map((m) => m.UserTable?.Username).find((u) => u && u !== me);
    const name = first.ChatTable.Name || '';
    const guess = other || (name.startsWith(me) ? name.slice(me.length) : name.endsWith(me) ? name.slice(0, -me.length) : '');
    if (guess) {
      this.directWith.set(id, guess);
      this.title.textContent = guess;
      const link = this.list.querySelector(`a[data-chat="${id}"]`);
      if (link) link.textContent = guess;
    }
  }

  async open(id) {
    this.history = new History(id);
    this.nodes.clear();
    clear(this.messagesEl);
    this.title.textContent = this.nameOf(id);
    say(this.composeStatus, '');
    try {
      await this.history.load();
    } catch (e) {
      say(this.composeStatus, e.message);
    }
    this.render(true);
    this.input.focus();
  }

  async loadOlder() {
    if (!this.history || this.loadingOlder || !this.history.hasOlder) return;
    this.loadingOlder = true;
    const height = this.scroller.scrollHeight;
    try {
      if (await this.history.loadOlder()) {
        this.render(false);
        this.scroller.scrollTop += this.scroller.scrollHeight - height;
      }
    } finally {
      this.loadingOlder = false;
    }
  }

  // Brings the message elements in line with the loaded history.
  render(toBottom) {
    const h0 = this.history;
    if (!h0) return;
    this.learnDirect(h0.chatId, h0.messages);
    const nearBottom = this.scroller.scrollHeight - this.scroller.scrollTop - this.scroller.clientHeight < 80;
    const keep = new Set(h0.messages.map((m) => Number(m.ID)));
    for (const [id, el] of this.nodes) {
      if (!keep.has(id)) {
        el.remove();
        this.nodes.delete(id);
      }
    }
    for (const m of h0.messages) {
      const id = Number(m.ID);
      let el = this.nodes.get(id);
      if (!el) {
        el = this.messageElement(m);
        this.nodes.set(id, el);
      }
      this.messagesEl.append(el); // moves it into order
    }
    this.older.textContent = h0.hasOlder ? 'Scroll up for older messages' : h0.messages.length ? 'Start of the chat' : 'No messages yet';
    if (toBottom || nearBottom) this.scroller.scrollTop = this.scroller.scrollHeight;
  }

  messageElement(m) {
    const sender = m.UserTable || {};
    if (sender.ID) this.app.people.set(sender.ID, sender.Username);
    const mine = sender.Username === this.app.me?.username || m.UserTableID === this.app.myId;
    const name = mine ? 'You' : [sender.FirstName, sender.LastName].filter(Boolean).join(' ') || sender.Username || 'Someone';
    const el = h('li', { class: mine ? 'message mine' : 'message', 'data-id': m.ID }, h('span', { class: 'sender' }, name), h('p', { class: 'content' }, m.Content));
    if (mine) {
      el.append(h('button', { type: 'button', class: 'delete', 'aria-label': 'Delete this message', onclick: () => this.remove(m.ID) }, 'Delete'));
    }
    return el;
  }

  async send() {
    const content = this.input.value;
    if (!this.history || !content.trim()) return;
    say(this.composeStatus, '');
    const answer = await call('POST', '/send/message', { chatID: this.history.chatId, content });
    if (!ok(answer)) return say(this.composeStatus, reason(answer, 'The message was not sent.'));
    this.input.value = '';
    await this.poll();
    this.scroller.scrollTop = this.scroller.scrollHeight;
  }

  async remove(id) {
    const answer = await call('DELETE', '/delete/message', { id: String(id) });
    if (!ok(answer)) return say(this.composeStatus, reason(answer, 'The message was not deleted.'));
    if (this.history?.remove(id)) this.render(false);
  }

  async openDirect(input, status) {
    say(status, '');
    const username = input.value.trim();
    const answer = await call('POST', '/chat/direct', { username });
    if (!ok(answer) || typeof answer.data !== 'string') return say(status, reason(answer, 'No such user.'));
    if (username !== this.app.me?.username) this.directWith.set(answer.data, username);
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

  // Reads the list and the open chat again (the poll, and after a resync).
  // Calls that arrive while one runs are folded into one more run after it.
  async poll() {
    if (this.polling) {
      this.pollAgain = true;
      return this.polling;
    }
    this.polling = (async () => {
      do {
        this.pollAgain = false;
        await this.refreshList();
        const open = this.history;
        if (open && (await open.refresh()) && open === this.history) this.render(false);
      } while (this.pollAgain);
    })();
    try {
      await this.polling;
    } finally {
      this.polling = null;
    }
  }

  // One event from the live connection.
  async event(frame) {
    if (frame.type === 'chat.created') return this.refreshList();
    const open = this.history;
    if (frame.type === 'message.created' && frame.message && open && frame.message.ChatTableID === open.chatId) {
      if (open.add(frame.message)) this.render(false);
    } else if (frame.type === 'message.deleted' && open && frame.chat_id === open.chatId) {
      if (open.remove(frame.id)) this.render(false);
    }
  }
}
