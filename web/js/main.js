// The app: which screen shows, the signed-in user, and live updates.
// Screens are chosen by the address's fragment (#/chats, #/chat/<id>,
// #/chat/<id>/<message id>, #/contacts, #/profile), so the browser's back
// button works.

import { call, ok, session, SessionEnded } from './api.js';
import { renderAuth } from './auth.js';
import { ChatsScreen } from './chats.js';
import { renderContacts } from './contacts.js';
import { h } from './dom.js';
import { Live } from './live.js';
import { renderProfile } from './profile.js';

// The connection's state in the top bar: live over the WebSocket, or
// reading every few seconds while it is down.
const STATES = {
  connecting: ['connecting…', 'Opening the live connection'],
  live: ['● live', 'New messages arrive as they are sent'],
  polling: ['↻ polling every 3 s', 'The live connection is down; checking for news every 3 seconds'],
};

class App {
  constructor(root) {
    this.root = root;
    this.me = null;
    this.people = new Map(); // user id -> username, from chats and contacts
    this.notice = '';
    this.live = null;
    this.chats = null;
    this.myId = null;
    this.state = 'connecting';
    window.addEventListener('hashchange', () => this.route());
    window.addEventListener('unhandledrejection', (e) => {
      if (e.reason instanceof SessionEnded) {
        e.preventDefault();
        this.end(e.reason.message);
      }
    });
  }

  async start() {
    if (!session.token()) return this.showAuth();
    try {
      await this.loadMe();
    } catch (e) {
      if (e instanceof SessionEnded) return this.end(e.message);
      throw e;
    }
    this.myId = session.userId();
    this.chats = new ChatsScreen(this);
    this.live?.stop();
    this.live = new Live(session.token(), {
      event: (frame) => this.chats.event(frame),
      resync: () => this.chats.poll(),
      poll: () => this.onScreen('chats') && this.chats.poll(),
      state: (s) => this.showState(s),
    });
    this.showState('connecting');
    this.live.start();
    if (!location.hash || location.hash === '#/' || location.hash === '#') {
      history.replaceState(null, '', '#/chats');
    }
    this.route();
  }

  async loadMe() {
    const answer = await call('POST', '/user/info');
    if (ok(answer) && answer.data && typeof answer.data === 'object') this.me = answer.data;
  }

  onScreen(name) {
    return this.screen === name;
  }

  go(hash) {
    if (location.hash === hash) this.route();
    else location.hash = hash;
  }

  // Logged out by the server: back to the login screen with a word why.
  end(text) {
    session.clear();
    this.notice = text;
    this.stop();
  }

  stop() {
    this.live?.stop();
    this.live = null;
    this.me = null;
    history.replaceState(null, '', '#/');
    this.showAuth();
  }

  showAuth() {
    this.screen = 'auth';
    this.root.replaceChildren();
    renderAuth(this.root, this);
  }

  showState(s) {
    this.state = s;
    if (!this.stateEl) return;
    const [text, title] = STATES[s] || STATES.connecting;
    this.stateEl.textContent = text;
    this.stateEl.title = title;
    this.stateEl.dataset.state = s;
  }

  // The top bar and an empty body below it for screen `active`. With
  // `keep`, a frame already showing that screen stays as it is, so that
  // moving within the screen leaves focus and typing where they were.
  frame(active, keep = false) {
    if (keep && this.framed === active && this.body?.isConnected) return this.body;
    const link = (hash, text, name) => h('a', { href: hash, 'aria-current': active === name ? 'page' : false }, text);
    this.stateEl = h('span', { class: 'live-state', id: 'live-state', role: 'status' });
    this.showState(this.state);
    const out = h('button', { type: 'button', class: 'link', onclick: () => this.logout() }, 'Log out');
    const bar = h('header', { class: 'top' },
      h('span', { class: 'brand' }, 'Messenger'),
      h('nav', { 'aria-label': 'Main' }, link('#/chats', 'Chats', 'chats'), link('#/contacts', 'Contacts', 'contacts'), link('#/profile', 'Profile', 'profile'), out),
      h('span', { class: 'who' }, this.me?.username || ''), this.stateEl);
    const body = h('div', { class: 'body' });
    this.root.replaceChildren(bar, body);
    this.framed = active;
    this.body = body;
    return body;
  }

  logout() {
    session.clear();
    this.notice = 'You are logged out.';
    this.stop();
  }

  async route() {
    if (!session.token() || !this.chats) return;
    const hash = location.hash || '#/chats';
    // #/chat/<id>, or #/chat/<id>/<message id> to open it at that message.
    const chat = hash.match(/^#\/chat\/([0-9a-zA-Z]+)(?:\/([0-9]+))?$/);
    if (chat || hash === '#/chats') {
      this.screen = 'chats';
      await this.chats.show(this.frame('chats', true), chat?.[1] ?? null, chat?.[2]);
    } else if (hash === '#/contacts') {
      this.screen = 'contacts';
      await renderContacts(this.frame('contacts'), this);
    } else if (hash === '#/profile') {
      this.screen = 'profile';
      await renderProfile(this.frame('profile'), this);
    } else {
      this.go('#/chats');
    }
  }
}

new App(document.getElementById('app')).start();
