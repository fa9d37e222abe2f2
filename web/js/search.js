// Searching the messages of all your chats (GET /search, newest first). A
// result names its chat and shows the message with the words found marked;
// choosing it opens the chat at that message.

import { call, ok, reason } from './api.js';
import { h, say } from './dom.js';
import { listTime, toDate } from './time.js';

const LIMIT = 50;
const CONTEXT = 40; // characters kept before the first word found

export class SearchBox {
  // shown(yes): the results opened (true) or closed (false).
  constructor(app, shown) {
    this.app = app;
    this.shown = shown;
    this.input = h('input', {
      type: 'search', id: 'search-input', name: 'q', maxlength: 256, autocomplete: 'off',
      placeholder: 'Search messages', 'aria-label': 'Search messages',
    });
    this.input.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && !this.results.hidden) {
        e.preventDefault();
        this.close();
      }
    });
    this.form = h('form', { class: 'search', id: 'search-form', role: 'search', novalidate: true }, this.input, h('button', { type: 'submit' }, 'Find'));
    this.form.addEventListener('submit', (e) => {
      e.preventDefault();
      this.search();
    });
    this.status = h('p', { class: 'status', role: 'status' });
    this.results = h('ul', { class: 'chat-list results', id: 'search-results', 'aria-label': 'Search results', hidden: true });
    this.more = h('button', { type: 'button', class: 'link', hidden: true, onclick: () => this.search(true) }, 'More results');
    this.closeButton = h('button', { type: 'button', class: 'link', id: 'search-close', hidden: true, onclick: () => this.close() }, 'Close the results');
    this.el = h('div', {}, this.form, this.status, this.closeButton, this.results, this.more);
  }

  async search(further = false) {
    const q = further ? this.query : this.input.value.trim();
    if ([...q].length < 2) return say(this.status, 'Type at least 2 characters.');
    let path = `/search?q=${encodeURIComponent(q)}&limit=${LIMIT}`;
    if (further) path += `&before=${encodeURIComponent(this.last)}`;
    say(this.status, 'Searching…', 'ok');
    const answer = await call('GET', path);
    if (!ok(answer) || !Array.isArray(answer.data?.results)) return say(this.status, reason(answer, 'The search failed; please try again.'));
    const found = answer.data.results.filter((r) => r?.message && r.chat);
    if (!further) {
      this.query = q;
      this.results.replaceChildren();
      this.count = 0;
    }
    const words = q.split(/\s+/).filter(Boolean);
    for (const r of found) this.results.append(this.row(r, words));
    this.count += found.length;
    this.last = found.at(-1)?.message.id ?? this.last;
    this.more.hidden = found.length < LIMIT;
    say(this.status, this.count === 0 ? `Nothing found for “${q}”.` : `${this.count}${this.more.hidden ? '' : '+'} found for “${q}”.`, 'ok');
    this.results.hidden = this.count === 0;
    this.closeButton.hidden = false;
    this.shown(true);
  }

  row(r, words) {
    const m = r.message;
    const when = toDate(m.sent_time);
    const hash = `#/chat/${r.chat.id}/${m.id}`;
    const who = m.sender?.username ? `${m.sender.username}: ` : '';
    const a = h('a', { href: hash, 'data-chat': r.chat.id, 'data-message': m.id },
      h('span', { class: 'line' }, h('span', { class: 'chat-name' }, r.chat.name || 'Chat'), when && h('time', { datetime: m.sent_time }, listTime(when))),
      h('span', { class: 'found' }, who, marked(excerpt(m.content, words), words)));
    // The same result twice opens the message again.
    a.addEventListener('click', (e) => {
      e.preventDefault();
      this.app.go(hash);
    });
    return h('li', {}, a);
  }

  close() {
    this.results.replaceChildren();
    this.results.hidden = true;
    this.more.hidden = true;
    this.closeButton.hidden = true;
    this.input.value = '';
    say(this.status, '');
    this.shown(false);
    this.input.focus();
  }
}

const pattern = (words) => new RegExp(`(${words.map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|')})`, 'iu');

// The text from a little before the first word found.
function excerpt(text, words) {
  const at = text.search(pattern(words));
  return at > CONTEXT ? `…${text.slice(at - CONTEXT)}` : text;
}

// The text with each word found in a <mark>, all of it as text nodes.
function marked(text, words) {
  const re = pattern(words);
  return text.split(new RegExp(re.source, 'giu')).map((piece, i) => (i % 2 === 1 ? h('mark', {}, piece) : piece));
}
