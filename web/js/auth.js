// Log in and register. A refusal from the server is shown next to the
// field it concerns; the rest goes to the form's status line.

import { call, ok, reason, session } from './api.js';
import { field, h, say, select } from './dom.js';

// Which registration field a server message is about.
const FIELD_OF = [
  [/username/, 'username'],
  [/first ?name/, 'first_name'],
  [/last ?name/, 'last_name'],
  [/gender/, 'gender'],
  [/date of birth/, 'date_of_birth'],
  [/does not match/, 'confirm_password'],
  [/password/, 'password'],
  [/email/, 'email'],
];

export function fieldFor(message) {
  const text = message.toLowerCase();
  for (const [pattern, name] of FIELD_OF) if (pattern.test(text)) return name;
  return null;
}

function withoutPrefix(message) {
  return message.replace(/^failed to validate: /, '');
}

export function renderAuth(root, app) {
  const status = h('p', { class: 'status', role: 'status' });
  const login = loginForm(app, status);
  const register = registerForm(app, status);
  register.hidden = true;
  const tabs = h('div', { class: 'tabs', role: 'tablist' });
  const show = (which) => {
    login.hidden = which !== 'login';
    register.hidden = which !== 'register';
    for (const b of tabs.children) b.setAttribute('aria-selected', String(b.dataset.tab === which));
    say(status, '');
  };
  tabs.append(
    h('button', { type: 'button', role: 'tab', 'data-tab': 'login', 'aria-selected': 'true', onclick: () => show('login') }, 'Log in'),
    h('button', { type: 'button', role: 'tab', 'data-tab': 'register', 'aria-selected': 'false', onclick: () => show('register') }, 'Register'),
  );
  root.append(
    h('main', { class: 'auth' }, h('h1', {}, 'Messenger'), tabs, status, login, register),
  );
  if (app.notice) {
    say(status, app.notice);
    app.notice = '';
  }
}

function loginForm(app, status) {
  const username = field('Username', { name: 'username', autocomplete: 'username', required: true });
  const password = field('Password', { name: 'password', type: 'password', autocomplete: 'current-password', required: true });
  const form = h('form', { class: 'card', id: 'login-form' }, username.row, password.row, h('button', { type: 'submit' }, 'Log in'));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    say(status, '');
    const answer = await call('POST', '/login', { username: username.input.value, password: password.input.value });
    if (ok(answer) && typeof answer.data === 'string' && answer.data) {
      session.save(answer.data);
      app.start();
    } else {
      say(status, reason(answer, 'Username or password are incorrect.'));
    }
  });
  return form;
}

function registerForm(app, status) {
  const f = {
    username: field('Username', { name: 'username', autocomplete: 'username', required: true }),
    first_name: field('First name', { name: 'first_name', autocomplete: 'given-name', required: true }),
    last_name: field('Last name', { name: 'last_name', autocomplete: 'family-name', required: true }),
    gender: select('Gender', [['male', 'Male'], ['female', 'Female'], ['non binary', 'Non-binary']], { name: 'gender' }),
    date_of_birth: field('Date of birth', { name: 'date_of_birth', type: 'date', required: true }),
    email: field('E-mail', { name: 'email', type: 'email', autocomplete: 'email', required: true }),
    password: field('Password (at least 8 characters)', { name: 'password', type: 'password', autocomplete: 'new-password', required: true }),
    confirm_password: field('Repeat the password', { name: 'confirm_password', type: 'password', autocomplete: 'new-password', required: true }),
  };
  const form = h('form', { class: 'card', id: 'register-form', novalidate: true }, Object.values(f).map((x) => x.row), h('button', { type: 'submit' }, 'Create account'));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    say(status, '');
    const body = {};
    for (const [name, x] of Object.entries(f)) {
      body[name] = x.input.value;
      x.error.textContent = '';
      x.input.removeAttribute('aria-invalid');
    }
    const answer = await call('POST', '/register', body);
    if (ok(answer) && typeof answer.data === 'string' && answer.data) {
      session.save(answer.data);
      app.start();
      return;
    }
    const text = reason(answer, 'The account could not be created; please try again.');
    const name = answer.status === 400 ? fieldFor(text) : null;
    if (name) {
      f[name].error.textContent = name === 'username' && text === 'repeated username' ? 'This username is taken.' : withoutPrefix(text);
      f[name].input.setAttribute('aria-invalid', 'true');
      f[name].input.focus();
    } else {
      say(status, text);
    }
  });
  return form;
}
