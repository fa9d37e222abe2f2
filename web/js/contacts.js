// The contact list, with adding by user identifier and removing. People
// seen in chats are offered by name while typing.

import { call, ok, reason } from './api.js';
import { clear, field, h, say } from './dom.js';

export async function renderContacts(root, app) {
  const list = h('ul', { class: 'contacts', id: 'contact-list', 'aria-label': 'Contacts' });
  const status = h('p', { class: 'status', role: 'status' });
  const known = h('datalist', { id: 'known-people' });
  for (const [id, username] of app.people) known.append(h('option', { value: id }, username));
  const who = field('User ID', { name: 'contact-id', list: 'known-people', autocomplete: 'off', required: true });
  const form = h('form', { class: 'inline-form', id: 'contact-form' }, h('h3', {}, 'Add a contact'), who.row, known, h('button', { type: 'submit' }, 'Add'), status);

  async function load() {
    const answer = await call('GET', '/user/contact');
    clear(list);
    const contacts = ok(answer) && answer.data && Array.isArray(answer.data.contact) ? answer.data.contact : [];
    if (!ok(answer)) say(status, reason(answer, 'The contacts could not be read.'));
    if (contacts.length === 0) list.append(h('li', { class: 'muted' }, 'No contacts yet.'));
    for (const c of contacts) {
      app.people.set(c.id, c.user_name);
      const name = [c.first_name, c.last_name].filter(Boolean).join(' ');
      list.append(
        h('li', { class: 'contact' },
          h('span', {}, h('strong', {}, c.user_name), name ? ` (${name})` : ''),
          h('button', { type: 'button', 'aria-label': `Remove ${c.user_name}`, onclick: () => remove(c.id) }, 'Remove')),
      );
    }
  }

  async function remove(id) {
    const answer = await call('DELETE', `/user/contact/${encodeURIComponent(id)}`);
    say(status, ok(answer) ? 'Contact removed.' : reason(answer), ok(answer) ? 'ok' : 'error');
    await load();
  }

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const id = who.input.value.trim();
    if (!id) return;
    const answer = await call('POST', `/user/contact/${encodeURIComponent(id)}`);
    say(status, ok(answer) ? 'Contact added.' : reason(answer, 'The contact could not be added.'), ok(answer) ? 'ok' : 'error');
    if (ok(answer)) who.input.value = '';
    await load();
  });

  root.append(h('main', { class: 'page' }, h('h2', {}, 'Contacts'), list, form));
  await load();
}
