// The profile: view and edit, password change and account delete.

import { call, ok, reason, session } from './api.js';
import { field, h, say, select } from './dom.js';

const GENDER_WORD = { Male: 'male', Female: 'female', NonBinary: 'non binary' };

export async function renderProfile(root, app) {
  await app.loadMe();
  const me = app.me || {};
  const view = h('dl', { class: 'profile', id: 'profile' });
  const show = (p) => {
    view.replaceChildren(
      ...[['Username', p.username], ['First name', p.first_name], ['Last name', p.last_name], ['Gender', p.gender], ['Date of birth', p.date_of_birth], ['E-mail', p.email]]
        .flatMap(([k, v]) => [h('dt', {}, k), h('dd', {}, v || '')]),
    );
  };
  show(me);

  // Edit: empty fields keep what is stored.
  const f = {
    username: field('Username', { name: 'username', value: me.username || '', autocomplete: 'username' }),
    first_name: field('First name', { name: 'first_name', value: me.first_name || '' }),
    last_name: field('Last name', { name: 'last_name', value: me.last_name || '' }),
    gender: select('Gender', [['male', 'Male'], ['female', 'Female'], ['non binary', 'Non-binary']], { name: 'gender' }),
  };
  f.gender.input.value = GENDER_WORD[me.gender] || 'male';
  const editStatus = h('p', { class: 'status', role: 'status' });
  const edit = h('form', { class: 'card', id: 'profile-form' }, h('h3', {}, 'Edit profile'), Object.values(f).map((x) => x.row), h('button', { type: 'submit' }, 'Save'), editStatus);
  edit.addEventListener('submit', async (e) => {
    e.preventDefault();
    const body = {};
    for (const [k, x] of Object.entries(f)) body[k] = x.input.value.trim();
    const answer = await call('POST', '/user/update', body);
    say(editStatus, ok(answer) ? 'Saved.' : reason(answer), ok(answer) ? 'ok' : 'error');
    await app.loadMe();
    show(app.me || {});
  });

  const pw = field('New password', { name: 'new-password', type: 'password', autocomplete: 'new-password' });
  const pw2 = field('Repeat the new password', { name: 'repeat-password', type: 'password', autocomplete: 'new-password' });
  const pwStatus = h('p', { class: 'status', role: 'status' });
  const password = h('form', { class: 'card', id: 'password-form' }, h('h3', {}, 'Change password'), pw.row, pw2.row, h('button', { type: 'submit' }, 'Change password'), pwStatus);
  password.addEventListener('submit', async (e) => {
    e.preventDefault();
    const answer = await call('POST', '/change_password', { username: app.me?.username, password: pw.input.value, confirm_password: pw2.input.value });
    say(pwStatus, ok(answer) ? 'Password changed.' : reason(answer), ok(answer) ? 'ok' : 'error');
    if (ok(answer)) {
      pw.input.value = '';
      pw2.input.value = '';
    }
  });

  const sure = h('input', { type: 'checkbox', id: 'delete-sure' });
  const delStatus = h('p', { class: 'status', role: 'status' });
  const del = h('form', { class: 'card danger', id: 'delete-form' }, h('h3', {}, 'Delete account'),
    h('div', { class: 'check' }, sure, h('label', { for: 'delete-sure' }, 'I want to delete my account for good')),
    h('button', { type: 'submit' }, 'Delete account'), delStatus);
  del.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!sure.checked) return say(delStatus, 'Tick the box first.');
    const answer = await call('DELETE', '/user/delete');
    if (!ok(answer)) {
      const why = answer.status === 409 ? 'Remove your contacts, chats and messages first.' : reason(answer);
      return say(delStatus, why);
    }
    session.clear();
    app.notice = 'Your account was deleted.';
    app.stop();
  });

  root.append(h('main', { class: 'page' }, h('h2', {}, 'Profile'), view, edit, password, del));
}
