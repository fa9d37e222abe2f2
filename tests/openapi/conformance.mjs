// Conformance of the running server to its own API description.
//
//   node conformance.mjs <path to messenger-server>
//
// Starts the server against a fresh database of the MariaDB that the
// MESSENGER_TEST_DB_* variables name (scripts/test.sh sets them), drives the
// main path of every route and the refusals the end-to-end tests make, then
// starts a second server with tiny limits to provoke the answers of a
// server under strain (time-outs, full queues, the login throttle), and
// checks each real answer (status, content type, body, required headers)
// against the document the server itself serves at GET /openapi.json. An
// answer whose route or status the document does not list fails.
import { spawn, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { createHmac, randomBytes } from 'node:crypto';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { isDeepStrictEqual } from 'node:util';
import http from 'node:http';
import net from 'node:net';

const require = createRequire(import.meta.url);
const Ajv2020 = require('ajv/dist/2020').default;
const addFormats = require('ajv-formats').default;
const yaml = require('js-yaml');

const serverPath = process.argv[2];
const db = {
  host: process.env.MESSENGER_TEST_DB_HOST,
  port: process.env.MESSENGER_TEST_DB_PORT,
  user: process.env.MESSENGER_TEST_DB_USER,
  password: process.env.MESSENGER_TEST_DB_PASSWORD ?? '',
};
if (!serverPath || !db.host || !db.port || !db.user) {
  console.error('usage: node conformance.mjs <server binary>, with MESSENGER_TEST_DB_HOST, _PORT, _USER, _PASSWORD set');
  process.exit(2);
}

// ---------------------------------------------------------------------------
// Processes: the throwaway database and the server.

function sql(statement) {
  const r = spawnSync('mariadb', ['--protocol=tcp', '-h', db.host, '-P', db.port, '-u', db.user], {
    input: statement,
    env: { ...process.env, MYSQL_PWD: db.password },
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`mariadb: ${statement}: ${r.stderr || r.error}`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---------------------------------------------------------------------------
// HTTP: requests through node:http (chunked answers decoded), and raw bytes
// for what no well-behaved client sends.

let port = 0;

function call(method, path, { body, token, headers = {}, hostPort } = {}) {
  return new Promise((resolve, reject) => {
    const h = { ...headers };
    if (token !== undefined) h.Authorization = token;
    if (body !== undefined) h['Content-Length'] = Buffer.byteLength(body);
    const [host, p] = hostPort ?? ['127.0.0.1', port];
    const req = http.request({ host, port: p, method, path, headers: h, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () =>
        resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }),
      );
      res.on('error', reject);
    });
    req.setTimeout(30000, () => req.destroy(new Error(`${method} ${path}: no answer in 30 s`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Sends `bytes` and reads one answer: until the connection closes, or the
// header block plus Content-Length bytes have arrived.
function raw(bytes, p = port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(p, '127.0.0.1');
    let data = Buffer.alloc(0);
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      socket.destroy();
      const text = data.toString('latin1');
      const end = text.indexOf('\r\n\r\n');
      if (end < 0) return reject(new Error(`no answer header in ${JSON.stringify(text.slice(0, 200))}`));
      const lines = text.slice(0, end).split('\r\n');
      const status = Number(lines[0].split(' ')[1]);
      const headers = {};
      for (const line of lines.slice(1)) {
        const colon = line.indexOf(':');
        headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
      }
      // After a 101 the connection speaks the new protocol: bytes past the
      // header block are its frames (the live feed's first one may arrive in
      // the same read), not an HTTP body.
      const body = status === 101 ? '' : data.subarray(end + 4).toString('utf8');
      resolve({ status, headers, body });
    };
    socket.on('data', (c) => {
      data = Buffer.concat([data, c]);
      const text = data.toString('latin1');
      const end = text.indexOf('\r\n\r\n');
      if (end < 0) return;
      const m = /\r\ncontent-length:\s*(\d+)/i.exec(text.slice(0, end));
      if (m && data.length >= end + 4 + Number(m[1])) finish();
      if (/^HTTP\/1\.1 101/.test(text)) finish();
    });
    socket.on('end', finish);
    socket.on('close', finish);
    socket.on('error', (e) => (data.length > 0 ? finish() : reject(e)));
    socket.setTimeout(30000, () => socket.destroy(new Error('raw request: no answer in 30 s')));
    socket.write(bytes);
  });
}

// ---------------------------------------------------------------------------
// The document and its validators.

let doc;
let ajv;
const validators = new WeakMap();
const DOC_ID = 'https://messenger.invalid/openapi.json';

function loadDocument(text) {
  doc = JSON.parse(text);
  // References inside the document are made absolute so that any schema in
  // it can be compiled on its own and still reach the shared components.
  const absolute = JSON.parse(text.replaceAll('"$ref":"#/', `"$ref":"${DOC_ID}#/`));
  ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  ajv.addSchema({ ...absolute, $id: DOC_ID }, undefined, undefined, false);
  doc = absolute;
}

function deref(object) {
  let o = object;
  while (o && typeof o.$ref === 'string') {
    const pointer = o.$ref.slice(o.$ref.indexOf('#') + 2).split('/');
    o = pointer.reduce((at, key) => at?.[key.replaceAll('~1', '/').replaceAll('~0', '~')], doc);
  }
  return o;
}

function validate(schema, value) {
  let v = validators.get(schema);
  if (!v) {
    v = ajv.compile(schema);
    validators.set(schema, v);
  }
  if (v(value)) return null;
  return ajv.errorsText(v.errors);
}

const mediaType = (value) => value.split(';').map((p) => p.trim().toLowerCase()).join('; ');

// The problems of `answer` against the response object `response`; empty
// when it conforms.
function check(response, answer) {
  const problems = [];
  const contentType = answer.headers['content-type'];
  const content = response.content ?? {};
  if (answer.body === '' && contentType === undefined) {
    if (Object.keys(content).length > 0 && response['x-may-be-empty'] !== true) {
      problems.push('empty body, but the document gives this answer a body');
    }
  } else if (contentType === undefined) {
    problems.push('a body without Content-Type');
  } else {
    const key = Object.keys(content).find((k) => mediaType(k) === mediaType(contentType));
    if (key === undefined) {
      problems.push(`Content-Type ${contentType} is not among ${JSON.stringify(Object.keys(content))}`);
    } else if (content[key].schema) {
      let value = answer.body;
      if (key.startsWith('application/json')) {
        try {
          value = JSON.parse(answer.body);
        } catch (e) {
          problems.push(`body is not JSON: ${e.message}`);
          return problems;
        }
      }
      const error = validate(content[key].schema, value);
      if (error) problems.push(`body ${answer.body.slice(0, 300)}: ${error}`);
    }
  }
  for (const [name, h] of Object.entries(response.headers ?? {})) {
    const header = deref(h);
    const value = answer.headers[name.toLowerCase()];
    if (value === undefined) {
      if (header.required) problems.push(`header ${name} missing`);
      continue;
    }
    const typed = header.schema?.type === 'integer' ? Number(value) : value;
    const error = header.schema ? validate(header.schema, typed) : null;
    if (error) problems.push(`header ${name}: ${value}: ${error}`);
  }
  return problems;
}

// ---------------------------------------------------------------------------
// Results.

let passed = 0;
let failed = 0;

function report(name, problems) {
  if (problems.length === 0) {
    passed += 1;
    console.log(`ok - ${name}`);
  } else {
    failed += 1;
    console.log(`not ok - ${name}\n    ${problems.join('\n    ')}`);
  }
}

// The problems of `answer` against the operation `method path` of the
// document.
function operationProblems(method, path, answer) {
  const operation = doc.paths?.[path]?.[method.toLowerCase()];
  const response = operation && deref(operation.responses?.[String(answer.status)]);
  if (!operation) return [`${method} ${path} is not in the document`];
  if (!response) return [`status ${answer.status} of ${method} ${path} is not in the document`];
  return check(response, answer);
}

// The problems of `answer` against one of the answers that belong to no
// route (components/responses with their x-status).
function componentProblems(component, answer) {
  const response = doc.components?.responses?.[component];
  if (!response) return [`components/responses/${component} is not in the document`];
  if (!(response['x-status'] ?? []).includes(answer.status)) {
    return [`status ${answer.status} is not in x-status of ${component}`];
  }
  return check(response, answer);
}

// A status other than the expected one is a problem too, so that a test
// that drifts (a refusal that no longer happens) is noticed.
function statusProblems(answer, status) {
  if (status === undefined || answer.status === status) return [];
  return [`status ${answer.status}, expected ${status} (body ${answer.body.slice(0, 200)})`];
}

function expectOperation(name, method, path, answer, status) {
  const problems = [...statusProblems(answer, status), ...operationProblems(method, path, answer)];
  report(`${name}: ${method} ${path} -> ${answer.status}`, problems);
}

function expectComponent(name, component, answer, status) {
  const problems = [...statusProblems(answer, status), ...componentProblems(component, answer)];
  report(`${name}: ${component} -> ${answer.status}`, problems);
}

// The checks above are only worth something if they refuse what the
// document does not allow: made-up answers that each break it in one way
// must be refused, and one that keeps to it accepted.
function checkTheChecker() {
  const text = { 'content-type': 'text/plain; charset=utf-8', connection: 'close' };
  const refused = [
    ['a route it lacks', () => operationProblems('GET', '/no/such/route', { status: 200, headers: {}, body: '' })],
    ['a status it lacks', () => operationProblems('POST', '/login', { status: 418, headers: {}, body: '' })],
    ['a status it lacks outside the routes', () => componentProblems('NotFound', { status: 405, headers: {}, body: '' })],
    ['another content type', () => operationProblems('GET', '/user/contact', {
      status: 414, headers: { ...text, 'content-type': 'application/json; charset=utf-8' }, body: '"414 URI Too Long"' })],
    ['another body', () => operationProblems('GET', '/user/contact', { status: 414, headers: text, body: 'URI Too Long' })],
    ['a body where it has none', () => operationProblems('POST', '/login', {
      status: 429, headers: { 'retry-after': '5', 'content-type': 'text/plain; charset=utf-8' }, body: 'slow down' })],
    ['no body where it has one', () => operationProblems('GET', '/user/contact', { status: 503, headers: { 'retry-after': '1' }, body: '' })],
    ['a required header missing', () => operationProblems('POST', '/login', { status: 429, headers: {}, body: '' })],
    ['a header out of its range', () => operationProblems('POST', '/register', { status: 503, headers: { 'retry-after': '30' }, body: '' })],
  ];
  for (const [name, problems] of refused) {
    report(`the check refuses ${name}`, problems().length > 0 ? [] : ['accepted']);
  }
  const kept = operationProblems('POST', '/login', { status: 429, headers: { 'retry-after': '30' }, body: '' });
  report('the check accepts an answer that keeps to the document', kept);
}

// ---------------------------------------------------------------------------
// The scenario.

const json = JSON.stringify;
const tokenKey = randomBytes(24).toString('hex');

// A token signed with the server's key, as the server would sign it, but
// with the given algorithm and expiry.
function signToken(userId, expiration, alg = 'HS256') {
  const part = (value) => Buffer.from(json(value)).toString('base64url');
  const head = `${part({ alg, typ: 'JWT' })}.${part({ expiration_time: expiration, user_id: userId })}`;
  const hash = { HS256: 'sha256', HS384: 'sha384', HS512: 'sha512' }[alg];
  return `${head}.${createHmac(hash, tokenKey).update(head).digest('base64url')}`;
}

const userIdOf = (token) => JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString()).user_id;

function registration(username, overrides = {}) {
  return json({
    username,
    first_name: 'First',
    last_name: 'Last',
    password: 'correct-horse',
    confirm_password: 'correct-horse',
    gender: 'non binary',
    date_of_birth: '1990-05-01',
    email: `${username}@example.com`,
    ...overrides,
  });
}

async function scenario() {
  const op = async (name, method, path, status, options = {}, docPath = path.split('?')[0]) => {
    const answer = await call(method, path, options);
    expectOperation(name, method, docPath, answer, status);
    return answer;
  };

  // Open routes.
  await op('the document', 'GET', '/openapi.json', 200);
  const tokens = {};
  for (const name of ['alice', 'bobby', 'carol', 'dave0']) {
    const a = await op(`register ${name}`, 'POST', '/register', 200, { body: registration(name) });
    tokens[name] = JSON.parse(a.body);
  }
  const alice = tokens.alice;
  await op('taken username', 'POST', '/register', 400, { body: registration('ALICE') });
  await op('broken rule', 'POST', '/register', 400, { body: registration('erin', { confirm_password: 'other-horse' }) });
  await op('no birth day', 'POST', '/register', 400, { body: registration('erin', { date_of_birth: '1990-02-30' }) });
  await op('empty body', 'POST', '/register', 400, { body: '' });
  await op('member of the wrong type', 'POST', '/register', 400, { body: json({ username: 5 }) });
  await op('login', 'POST', '/login', 200, { body: json({ username: 'alice', password: 'correct-horse' }) });
  await op('wrong password', 'POST', '/login', 401, { body: json({ username: 'alice', password: 'wrong-horse' }) });
  await op('unknown user', 'POST', '/login', 400, { body: json({ username: 'nobody', password: 'correct-horse' }) });
  await op('login, not JSON', 'POST', '/login', 400, { body: '{"username":' });

  // The token check, in each accepted form and refused.
  await op('no token', 'GET', '/user/contact', 403);
  await op('bad token', 'GET', '/user/contact', 403, { token: 'not-a-token' });
  await op('lower-case scheme', 'GET', '/user/contact', 403, { token: `bearer ${alice}` });
  await op('quoted token after Bearer', 'GET', '/user/contact', 200, { token: `Bearer "${alice}"` });
  await op('quoted token', 'GET', '/user/contact', 200, { token: `"${alice}"` });
  const now = Math.floor(Date.now() / 1000);
  await op('expired token', 'GET', '/user/contact', 403, { token: signToken(userIdOf(alice), now - 10) });
  await op('HS512 token', 'GET', '/user/contact', 200, { token: signToken(userIdOf(alice), now + 600, 'HS512') });

  // Answers outside the routes.
  expectComponent('wrong method, no token', 'Forbidden', await call('GET', '/login'), 403);
  expectComponent('unknown path', 'NotFound', await call('GET', '/no/such/path', { token: alice }), 404);
  expectComponent('unknown path, no token', 'Forbidden', await call('GET', '/no/such/path'), 403);
  expectComponent('slash too many (POST)', 'Redirect', await call('POST', '/login/', { body: '{}' }), 307);
  expectComponent('slash too many (GET)', 'Redirect', await call('GET', '/user/contact/?a=1'), 301);
  expectComponent('malformed request line', 'MalformedRequest', await raw('NOT HTTP AT ALL\r\n\r\n'), 400);

  // The caller's own account.
  await op('profile', 'POST', '/user/info', 200, { token: alice });
  await op('edit names', 'POST', '/user/edit', 200, { token: alice, body: json({ username: 'alice', firstname: 'Alicia', lastname: 'Liddell' }) });
  await op('edit, another account', 'POST', '/user/edit', 400, { token: alice, body: json({ username: 'bobby', firstname: 'Bob' }) });
  await op('edit, unknown account', 'POST', '/user/edit', 400, { token: alice, body: json({ username: 'nobody' }) });
  await op('password mismatch', 'POST', '/change_password', 400, { token: alice, body: json({ username: 'alice', password: 'battery-staple', confirm_password: 'battery-stable' }) });
  await op('password change', 'POST', '/change_password', 200, { token: alice, body: json({ username: 'alice', password: 'battery-staple', confirm_password: 'battery-staple' }) });
  await op('update', 'POST', '/user/update', 200, { token: alice, body: json({ first_name: 'Alice' }) });
  await op('update to a taken username', 'POST', '/user/update', 400, { token: alice, body: json({ username: 'bobby' }) });
  await op('update, short password', 'POST', '/user/update', 400, { token: alice, body: json({ password: 'short' }) });
  await op('update, not JSON', 'POST', '/user/update', 400, { token: alice, body: 'x' });

  // Contacts.
  const bobId = userIdOf(tokens.bobby);
  await op('contacts, none', 'GET', '/user/contact', 200, { token: alice });
  await op('add contact', 'POST', `/user/contact/${bobId}`, 200, { token: alice }, '/user/contact/{id}');
  await op('add contact again', 'POST', `/user/contact/${bobId}`, 400, { token: alice }, '/user/contact/{id}');
  await op('add unknown contact', 'POST', '/user/contact/nobody', 400, { token: alice }, '/user/contact/{id}');
  await op('contacts', 'GET', '/user/contact', 200, { token: alice });
  await op('remove contact', 'DELETE', `/user/contact/${bobId}`, 200, { token: alice }, '/user/contact/{id}');
  await op('remove it again', 'DELETE', `/user/contact/${bobId}`, 400, { token: alice }, '/user/contact/{id}');

  // Chats.
  const direct = await op('direct chat', 'POST', '/chat/direct', 200, { token: alice, body: json({ username: 'bobby' }) });
  const directId = JSON.parse(direct.body);
  await op('direct chat, unknown user', 'POST', '/chat/direct', 400, { token: alice, body: json({ username: 'nobody' }) });
  await op('direct chat with oneself', 'POST', '/chat/direct', 400, { token: alice, body: json({ username: 'alice' }) });
  await op('direct chat, array body', 'POST', '/chat/direct', 400, { token: alice, body: '[]' });
  const members = (names) => names.map((username) => ({ username }));
  await op('group chat', 'POST', '/chat/group', 200, { token: alice, body: json({ chatName: 'climbers', users: members(['alice', 'bobby', 'carol']) }) });
  await op('group chat, caller not listed', 'POST', '/chat/group', 400, { token: alice, body: json({ chatName: 'x', users: members(['bobby', 'carol']) }) });
  await op('group chat, unknown member', 'POST', '/chat/group', 400, { token: alice, body: json({ users: members(['alice', 'nobody']) }) });
  await op('group chat, users not a list', 'POST', '/chat/group', 400, { token: alice, body: json({ users: 'alice' }) });
  await op('chat list', 'GET', '/user/chat/list', 200, { token: alice });
  await op('chat list, none', 'GET', '/user/chat/list', 200, { token: tokens.dave0 });

  // Messages and the history.
  await op('send', 'POST', '/send/message', 200, { token: alice, body: json({ chatID: directId, content: 'hello <b> & welcome' }) });
  await op('send, not a member', 'POST', '/send/message', 400, { token: tokens.dave0, body: json({ chatID: directId, content: 'x' }) });
  await op('send, chatID a number', 'POST', '/send/message', 400, { token: alice, body: json({ chatID: 5, content: 'x' }) });
  const history = await op('history', 'GET', `/chat/${directId}`, 200, { token: alice }, '/chat/{id}');
  await op('history page', 'GET', `/chat/${directId}?limit=1`, 200, { token: alice }, '/chat/{id}');
  await op('history, not a member', 'GET', `/chat/${directId}`, 400, { token: tokens.dave0 }, '/chat/{id}');
  await op('history, no such chat', 'GET', '/chat/abc', 400, { token: alice }, '/chat/{id}');
  const messageId = String(JSON.parse(history.body)[0]?.ID);
  await op('delete, another sender', 'DELETE', '/delete/message', 400, { token: tokens.bobby, body: json({ id: messageId }) });
  await op('delete message', 'DELETE', '/delete/message', 200, { token: alice, body: json({ id: messageId }) });
  await op('delete it again', 'DELETE', '/delete/message', 400, { token: alice, body: json({ id: messageId }) });
  await op('delete, id not a number', 'DELETE', '/delete/message', 400, { token: alice, body: json({ id: '4x2' }) });
  await op('delete, id a JSON number', 'DELETE', '/delete/message', 400, { token: alice, body: json({ id: 42 }) });

  // The chat list, read markers, edits, pages of messages and search.
  const bobby = tokens.bobby;
  await call('POST', '/send/message', { token: alice, body: json({ chatID: directId, content: 'meet at the wall & climb' }) });
  const pagePath = `/chats/${directId}/messages`;
  const page = await op('message page', 'GET', `${pagePath}?limit=10`, 200, { token: alice }, '/chats/{id}/messages');
  const newest = JSON.parse(page.body).at(-1)?.id;
  await op('message page, bad limit', 'GET', `${pagePath}?limit=0`, 400, { token: alice }, '/chats/{id}/messages');
  await op('message page, not a member', 'GET', pagePath, 404, { token: tokens.dave0 }, '/chats/{id}/messages');
  const readPath = `/chats/${directId}/read`;
  await op('mark read', 'POST', readPath, 200, { token: bobby, body: json({ up_to: newest }) }, '/chats/{id}/read');
  await op('mark read, not a member', 'POST', readPath, 404, { token: tokens.dave0, body: json({ up_to: newest }) }, '/chats/{id}/read');
  await op('mark read, id not a number', 'POST', readPath, 400, { token: bobby, body: json({ up_to: 'x' }) }, '/chats/{id}/read');
  await op('mark read, body not an object', 'POST', readPath, 400, { token: bobby, body: '[]' }, '/chats/{id}/read');
  await op('edit message', 'POST', '/edit/message', 200, { token: alice, body: json({ id: newest, content: 'meet at the wall at nine' }) });
  await op('edit, another sender', 'POST', '/edit/message', 404, { token: bobby, body: json({ id: newest, content: 'x' }) });
  await op('edit, content too long', 'POST', '/edit/message', 400, { token: alice, body: json({ id: newest, content: 'x'.repeat(16384) }) });
  const chats = await op('chat list', 'GET', '/chats?limit=1', 200, { token: bobby });
  const next = encodeURIComponent(JSON.parse(chats.body).next);
  await op('chat list, next page', 'GET', `/chats?before=${next}`, 200, { token: bobby });
  await op('chat list, bad cursor', 'GET', '/chats?before=%21', 400, { token: bobby });
  const found = await op('search', 'GET', `/search?q=wall%20nine&chat_id=${directId}`, 200, { token: bobby });
  report('search finds the edited message', JSON.parse(found.body).results?.length === 1 ? [] : [`results: ${found.body.slice(0, 200)}`]);
  await op('search, query too short', 'GET', '/search?q=w', 400, { token: bobby });

  // Account deletion: an account with messages of its own stays; one with
  // none goes, its contacts and memberships with it.
  await op('send another', 'POST', '/send/message', 200, { token: alice, body: json({ chatID: directId, content: 'stays' }) });
  await op('delete account with messages', 'DELETE', '/user/delete', 409, { token: alice });
  await op('delete account', 'DELETE', '/user/delete', 200, { token: tokens.dave0 });
  await op('token of a deleted account', 'POST', '/user/info', 403, { token: tokens.dave0 });

  // Limits of the HTTP layer, sent as raw bytes: the header alone decides,
  // so no body follows a Content-Length over the limit.
  const limits = [
    ['header block over 1 MiB', 'GET', '/user/contact', 431,
      `GET /user/contact HTTP/1.1\r\nHost: x\r\nX-Big: ${'a'.repeat(1100 * 1024)}\r\n\r\n`],
    ['target over 8 KiB', 'GET', '/user/contact', 414,
      `GET /user/contact?q=${'q'.repeat(9 * 1024)} HTTP/1.1\r\nHost: x\r\nAuthorization: ${alice}\r\n\r\n`],
    ['target over 8 KiB, open route', 'POST', '/login', 414,
      `POST /login?q=${'q'.repeat(9 * 1024)} HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}`],
    ['body over the 64 KiB of a few-field route', 'POST', '/login', 413,
      `POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: ${70 * 1024}\r\n\r\n`],
    ['body over MAX_BODY_BYTES', 'POST', '/send/message', 413,
      `POST /send/message HTTP/1.1\r\nHost: x\r\nAuthorization: ${alice}\r\nContent-Length: ${150 * 1024}\r\n\r\n`],
  ];
  for (const [name, method, path, status, bytes] of limits) {
    expectOperation(name, method, path, await raw(bytes), status);
  }
  // And through an ordinary client that sends the whole body.
  await op('body over MAX_BODY_BYTES', 'POST', '/register', 413, { body: json({ username: 'x'.repeat(200 * 1024) }) });

  return { alice, directId };
}

// The service's own failure: with the accounts table out of reach, a
// registration cannot test its username, and the token check cannot read
// the account.
async function databaseFailure(database, alice) {
  sql(`RENAME TABLE \`${database}\`.user_tables TO \`${database}\`.user_tables_hidden`);
  try {
    const register = await call('POST', '/register', { body: registration('frank') });
    expectOperation('accounts unreadable', 'POST', '/register', register, 500);
    const guarded = await call('GET', '/user/chat/list', { token: alice });
    expectOperation('accounts unreadable', 'GET', '/user/chat/list', guarded);
  } finally {
    sql(`RENAME TABLE \`${database}\`.user_tables_hidden TO \`${database}\`.user_tables`);
  }
}

// Routes that other parts of the service add; probed, and checked when they
// answer as their own (not as an unknown path).
async function optionalRoutes({ alice, directId }, adminHostPort) {
  const page = await call('GET', `/chat/${directId}?limit=0`, { token: alice });
  expectOperation('history page, bad limit', 'GET', '/chat/{id}', page);

  const app = await call('GET', '/app/');
  if (app.status === 403) console.log('# skip: GET /app/ is not served by this build');
  else expectOperation('web client', 'GET', '/app/', app, 200);

  const key = randomBytes(16).toString('base64');
  const ws = await raw(
    `GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\n` +
      `Sec-WebSocket-Version: 13\r\nAuthorization: ${alice}\r\n\r\n`,
  );
  if (ws.status === 404) console.log('# skip: GET /ws is not served by this build');
  else expectOperation('WebSocket upgrade', 'GET', '/ws', ws, 101);

  for (const path of ['/healthz', '/readyz', '/metrics']) {
    let answer;
    try {
      answer = await call('GET', path, { hostPort: adminHostPort });
    } catch (e) {
      if (e.code !== 'ECONNREFUSED') throw e;
      console.log(`# skip: no admin listener for ${path}`);
      continue;
    }
    expectOperation('admin listener', 'GET', path, answer, 200);
  }
}

// Answers that only a server under strain gives: client time-outs of one
// second, one database connection, one hashing place and no waiting ones,
// one waiting request at most, and low failed-login limits. A table held
// locked by another session keeps the requests that reach the database
// waiting, so the queues fill deterministically rather than by a race.
async function underStrain(database) {
  const server = await startServer(database, {
    HTTP_HEADER_TIMEOUT: '1',
    HTTP_BODY_TIMEOUT: '1',
    DB_POOL_SIZE: '1',
    DB_STATEMENT_TIMEOUT: '60',
    PASSWORD_HASH_CONCURRENCY: '1',
    PASSWORD_HASH_QUEUE: '0',
    MAX_QUEUED_REQUESTS: '1',
    LOGIN_FAILURES_PER_USER: '2',
    LOGIN_FAILURES_PER_ADDRESS: '4',
  });
  const ask = (method, path, options = {}) => call(method, path, { ...options, hostPort: ['127.0.0.1', server.port] });
  const login = (username, password) => ask('POST', '/login', { body: json({ username, password }) });
  try {
    const token = JSON.parse((await ask('POST', '/register', { body: registration('steady') })).body);
    await ask('POST', '/register', { body: registration('guessed') });

    // Requests that stall half-way, side by side: each waits out its second.
    const stalls = [
      ['header block stalls', 'GET', '/user/contact', 'GET /user/contact HTTP/1.1\r\nHost: x\r\n'],
      ['body stalls', 'POST', '/login', 'POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"user'],
    ];
    const stalled = await Promise.all(stalls.map(([, , , bytes]) => raw(bytes, server.port)));
    stalls.forEach(([name, method, path], i) => expectOperation(name, method, path, stalled[i], 408));

    // Requests sent one after another until one is answered at once; the
    // ones before it wait on the locked table and are kept for later.
    const held = [];
    const firstQuickAnswer = async (method, path, send) => {
      for (let i = 0; i < 20; i += 1) {
        const answer = send();
        answer.catch(() => {});
        const quick = await Promise.race([answer, sleep(500).then(() => undefined)]);
        if (quick !== undefined) return quick;
        held.push({ method, path, answer });
      }
      throw new Error(`${method} ${path}: every request waited`);
    };
    const unlock = await lockTable(database, 'user_tables');
    try {
      // A login takes the one hashing place before it reads the account,
      // and keeps it while the read waits.
      const hashing = await firstQuickAnswer('POST', '/login', () => login('steady', 'correct-horse'));
      expectOperation('hashing queue full', 'POST', '/login', hashing, 503);
      expectOperation('hashing queue full', 'POST', '/register', await ask('POST', '/register', { body: registration('later') }), 503);
      // The token check of the next request waits for the one database
      // connection, the one after it waits in the queue, and the next finds
      // the queue full.
      const queued = await firstQuickAnswer('GET', '/user/contact', () => ask('GET', '/user/contact', { token }));
      expectOperation('request queue full', 'GET', '/user/contact', queued, 503);
      expectOperation('request queue full', 'POST', '/login', await login('steady', 'correct-horse'), 503);
    } finally {
      await unlock();
    }
    // What waited is answered once the table is free again.
    for (const { method, path, answer } of held) {
      try {
        expectOperation('held back by the lock', method, path, await answer);
      } catch (e) {
        report(`held back by the lock: ${method} ${path}`, [`no answer: ${e.message}`]);
      }
    }

    // Failed logins, two per account and four per address within a minute.
    const logins = [
      ['wrong password', 'guessed', 'wrong-horse', 401],
      ['wrong password again', 'guessed', 'wrong-horse', 401],
      ['account closed for the minute', 'guessed', 'correct-horse', 429],
      ['unknown user', 'nobody1', 'correct-horse', 400],
      ['unknown user again', 'nobody2', 'correct-horse', 400],
      ['address closed for the minute', 'steady', 'correct-horse', 429],
    ];
    for (const [name, username, password, status] of logins) {
      expectOperation(name, 'POST', '/login', await login(username, password), status);
    }
  } finally {
    await server.stop();
  }
}

// Holds a write lock on `table` from a session of its own, so that every
// other session's read of it waits; resolves, once the lock is held, to the
// function that releases it.
function lockTable(database, table) {
  return new Promise((resolve, reject) => {
    const holder = spawn(
      'mariadb',
      ['--protocol=tcp', '-h', db.host, '-P', db.port, '-u', db.user, '--batch', '--skip-column-names', '--unbuffered', database],
      { env: { ...process.env, MYSQL_PWD: db.password }, stdio: ['pipe', 'pipe', 'pipe'] },
    );
    let out = '';
    let err = '';
    const exited = new Promise((r) => holder.on('exit', r));
    const release = async () => {
      holder.stdin.end('UNLOCK TABLES;\n');
      await Promise.race([exited, sleep(10000)]);
      if (holder.exitCode === null) holder.kill('SIGKILL');
    };
    const timer = setTimeout(() => {
      holder.kill('SIGKILL');
      reject(new Error(`no lock on ${table} within 30 s: ${err}`));
    }, 30000);
    holder.stdout.on('data', (c) => {
      out += c;
      if (out.includes('locked')) {
        clearTimeout(timer);
        resolve(release);
      }
    });
    holder.stderr.on('data', (c) => {
      err += c;
    });
    holder.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the session holding the lock ended (${code}): ${err}`));
    });
    holder.stdin.write(`LOCK TABLES \`${table}\` WRITE; SELECT 'locked';\n`);
  });
}

const servers = [];

// Starts the server on a fresh database with `settings` added to its
// environment, and waits until it answers.
async function startServer(database, settings) {
  sql(`CREATE DATABASE \`${database}\` CHARACTER SET utf8mb4`);
  const server = { port: await freePort(), adminPort: await freePort(), stderr: '', exited: false };
  const child = spawn(serverPath, ['-port', String(server.port)], {
    env: {
      ...process.env,
      TOKEN_KEY: tokenKey,
      DB_HOST: db.host,
      DB_PORT: db.port,
      DB_USER: db.user,
      DB_PASSWORD: db.password,
      DB_NAME: database,
      ADMIN_ADDR: `127.0.0.1:${server.adminPort}`,
      ...settings,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  servers.push(server);
  child.stderr.on('data', (c) => {
    server.stderr = (server.stderr + c.toString()).slice(-20000);
  });
  child.on('exit', () => {
    server.exited = true;
  });
  server.stop = async () => {
    child.kill('SIGTERM');
    for (let i = 0; i < 150 && !server.exited; i += 1) await sleep(100);
    if (!server.exited) child.kill('SIGKILL');
    sql(`DROP DATABASE IF EXISTS \`${database}\``);
  };
  for (let i = 0; i < 600; i += 1) {
    if (server.exited) break;
    try {
      server.document = await call('GET', '/openapi.json', { hostPort: ['127.0.0.1', server.port] });
      return server;
    } catch {
      await sleep(100);
    }
  }
  await server.stop();
  throw new Error(`the server did not start within 60 s:\n${server.stderr}`);
}

async function main() {
  const name = `openapi_${process.pid}_${randomBytes(4).toString('hex')}`;
  const server = await startServer(name, {
    DB_POOL_SIZE: '4',
    MAX_BODY_BYTES: String(100 * 1024),
    WEB_ROOT: fileURLToPath(new URL('../../web', import.meta.url)),
  });
  port = server.port;
  try {
    // What the server serves is the YAML in the repository, member for
    // member, as an independent YAML reader sees it.
    const source = yaml.load(readFileSync(new URL('../../docs/openapi.yaml', import.meta.url), 'utf8'));
    report('GET /openapi.json is docs/openapi.yaml', isDeepStrictEqual(JSON.parse(server.document.body), source) ? [] : [
      'the served document differs from docs/openapi.yaml (rebuild the server?)',
    ]);
    loadDocument(server.document.body);
    checkTheChecker();
    const state = await scenario();
    await optionalRoutes(state, ['127.0.0.1', server.adminPort]);
    await databaseFailure(name, state.alice);
  } finally {
    await server.stop();
  }
  await underStrain(`${name}_strain`);
  if (failed > 0) {
    for (const { stderr } of servers) console.log(`# server log (last lines):\n${stderr.split('\n').slice(-30).join('\n')}`);
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 && passed > 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(`conformance: ${e.stack ?? e}`);
  console.log(`${passed} passed, ${failed + 1} failed`);
  process.exit(1);
});
