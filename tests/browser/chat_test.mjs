// Drives the web client in the system Chromium: two people, each in a page
// of their own, chat directly and in a group and see each other's changes
// as they happen over the live feed (never by polling): the chat list's
// order, unread counts and previews, read markers ("Seen"), edits and
// deletes, message times in the reader's zone with a heading per day, and a
// search that opens a chat at the message found. A message that looks like
// markup shows as its characters; the history is the same after a reload.
//
// Usage: node chat_test.mjs <base URL> <folder for screenshots>
// Exits 0 when every check holds, 1 otherwise (a browser that cannot start
// is a failure, never a skip).

import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

const [base, shots] = process.argv.slice(2);
if (!base || !shots) {
  console.error('usage: node chat_test.mjs <base URL> <screenshot folder>');
  process.exit(1);
}
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const WAIT = 20000;
const XSS = '<img src=x onerror=alert(1)>';
const suffix = Date.now().toString(36).slice(-5) + Math.floor(Math.random() * 1e4);
// The pages read times in a zone half an hour off the hour, so that a time
// shown in UTC, or shifted by whole hours only, cannot pass.
const ZONE = 'America/St_Johns';
const clock = new Intl.DateTimeFormat('en-US', { timeZone: ZONE, hour: 'numeric', minute: '2-digit' });
const localDay = new Intl.DateTimeFormat('en-CA', { timeZone: ZONE, year: 'numeric', month: '2-digit', day: '2-digit' });
const spaces = (s) => s.replace(/\s+/g, ' ');

function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
  console.log(`ok: ${what}`);
}

const profile = mkdtempSync(join(tmpdir(), 'messenger-chromium-'));
let browser;
try {
  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: profile,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage', '--lang=en-US',
    ],
    protocolTimeout: 60000,
  });
} catch (e) {
  console.error(`the browser did not start (${CHROMIUM}): ${e.message}`);
  rmSync(profile, { recursive: true, force: true });
  process.exit(1);
}

const problems = [];
async function newPage(who) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT);
  await page.setViewport({ width: 1280, height: 800 });
  await page.emulateTimezone(ZONE);
  page.on('dialog', async (d) => {
    problems.push(`${who}: a dialog opened: ${d.message()}`);
    await d.dismiss();
  });
  page.on('pageerror', (e) => problems.push(`${who}: page error: ${e.message}`));
  page.on('console', (m) => {
    if (/Content Security Policy|Refused to/.test(m.text())) problems.push(`${who}: ${m.text()}`);
  });
  return page;
}

async function type(page, selector, text) {
  await page.$eval(selector, (el) => {
    el.value = '';
  });
  await page.type(selector, text);
}

// A call to the API with the page's own token.
function api(page, method, path, body = null) {
  return page.evaluate(async (method, path, body) => {
    const headers = { Authorization: `Bearer ${sessionStorage.getItem('messenger.token')}` };
    const init = { method, headers };
    if (body !== null) init.body = JSON.stringify(body);
    const res = await fetch(path, init);
    const text = await res.text();
    return { status: res.status, data: text ? JSON.parse(text) : null };
  }, method, path, body);
}

// The page is on the live feed: the indicator says live, not polling.
async function onLiveFeed(page, who) {
  try {
    await page.waitForFunction(() => document.getElementById('live-state')?.dataset.state === 'live', { timeout: 10000 });
  } catch {
    const text = await page.$eval('#live-state', (el) => el.textContent).catch(() => 'nothing');
    throw new Error(`check failed: ${who} is on the live feed (the indicator says ${JSON.stringify(text)})`);
  }
  check(await page.$eval('#live-state', (el) => el.textContent) === '● live', `${who}'s indicator says live`);
}

async function register(page, username, firstName) {
  const answer = await page.goto(`${base}/app/`);
  check(answer.status() === 200, `${username}: /app/ answers 200`);
  check(/script-src 'self'/.test(answer.headers()['content-security-policy'] || ''), 'the page carries a Content-Security-Policy');
  await page.click('button[data-tab="register"]');
  const form = '#register-form';
  await type(page, `${form} input[name=username]`, username);
  await type(page, `${form} input[name=first_name]`, firstName);
  await type(page, `${form} input[name=last_name]`, 'Tester');
  await page.select(`${form} select[name=gender]`, 'female');
  await page.$eval(`${form} input[name=date_of_birth]`, (el) => {
    el.value = '1990-05-17';
  });
  await type(page, `${form} input[name=email]`, `${username}@example.com`);
  await type(page, `${form} input[name=password]`, 'short');
  await type(page, `${form} input[name=confirm_password]`, 'short');
  await page.click(`${form} button[type=submit]`);
  // The refusal shows under the password field.
  const error = await page.waitForFunction(() => {
    const input = document.querySelector('#register-form input[name=password]');
    const text = document.getElementById(input.getAttribute('aria-describedby')).textContent;
    return text || false;
  });
  check((await error.jsonValue()) === 'password is too short', `${username}: a short password is refused next to its field`);
  await type(page, `${form} input[name=password]`, 'password123');
  await type(page, `${form} input[name=confirm_password]`, 'password123');
  await page.click(`${form} button[type=submit]`);
  await page.waitForSelector('#chat-list');
  const token = await page.evaluate(() => sessionStorage.getItem('messenger.token'));
  check(Boolean(token) && !page.url().includes(token), `${username}: the token is in sessionStorage and not in the URL`);
}

async function send(page, text) {
  await page.waitForSelector('#compose textarea');
  await page.type('#compose textarea', text);
  await page.keyboard.press('Enter'); // Enter sends
  await waitForMessage(page, text);
}

async function waitForMessage(page, text) {
  await page.waitForFunction((t) => [...document.querySelectorAll('#messages .content')].some((el) => el.textContent === t), {}, text);
}

async function messages(page) {
  return page.$$eval('#messages .content', (els) => els.map((el) => el.textContent));
}

// The shown message with this text: its id, time, "edited" mark and "Seen".
function messageState(page, text) {
  return page.$$eval('#messages .message', (els, t) => {
    const el = els.find((e) => e.querySelector('.content').textContent === t);
    if (!el) return null;
    const time = el.querySelector('.meta time');
    return { id: el.dataset.id, datetime: time?.getAttribute('datetime'), time: time?.textContent, edited: Boolean(el.querySelector('.edited')), seen: Boolean(el.querySelector('#seen')) };
  }, text);
}

// The chat list as shown: id, name, preview and unread badge of each row.
function chatRows(page) {
  return page.$$eval('#chat-list a', (as) => as.map((a) => ({
    id: a.dataset.chat,
    name: a.querySelector('.chat-name').textContent,
    preview: a.querySelector('.preview').textContent,
    time: a.querySelector('time')?.textContent,
    badge: a.querySelector('.badge')?.textContent || '',
  })));
}

// Waits until the list shows `want` (row fields by chat id, the first chat
// first); returns the rows.
async function waitForRows(page, who, want, what) {
  try {
    await page.waitForFunction((want) => {
      const as = [...document.querySelectorAll('#chat-list a')];
      return want.every((w, i) => {
        const a = as[i];
        const selector = { name: '.chat-name', preview: '.preview', badge: '.badge' };
        return a && a.dataset.chat === w.id && Object.entries(w).every(([k, v]) => k === 'id' || (a.querySelector(selector[k])?.textContent || '') === v);
      });
    }, {}, want);
  } catch {
    throw new Error(`check failed: ${what}: ${who}'s list is ${JSON.stringify(await chatRows(page))}`);
  }
  check(true, what);
  return chatRows(page);
}

// The chat that `page` has open, by its identifier in the address.
function openChatId(page) {
  const m = page.url().match(/#\/chat\/([0-9a-f]+)(?:\/\d+)?$/);
  if (!m) throw new Error(`no chat open at ${page.url()}`);
  return m[1];
}

// Waits until chat `id` appears in the list, opens it and checks its title.
async function openChat(page, id, title) {
  const link = await page.waitForSelector(`#chat-list a[data-chat="${id}"]`);
  await link.click();
  await page.waitForFunction((t) => document.getElementById('chat-title')?.textContent === t, {}, title);
}

try {
  const alice = `alice${suffix}`;
  const bob = `bob${suffix}`;
  const team = `Team ${suffix}`;
  const a = await newPage('alice');
  const b = await newPage('bob');
  await register(a, alice, 'Alice');
  await register(b, bob, 'Bob');
  await onLiveFeed(a, 'alice');
  await onLiveFeed(b, 'bob');

  // A group, then a direct chat opened by username; bob, on his chat list,
  // sees both arrive with their last messages and unread counts.
  await type(a, '#group-form input[name=group-name]', team);
  await type(a, '#group-form input[name=group-members]', bob);
  await a.click('#group-form button[type=submit]');
  await a.waitForFunction((n) => document.getElementById('chat-title')?.textContent === n, {}, team);
  await send(a, 'Welcome to the group');
  const group = openChatId(a);
  await type(a, '#direct-form input', bob);
  await a.click('#direct-form button[type=submit]');
  await a.waitForFunction((n) => document.getElementById('chat-title')?.textContent === n, {}, 'Bob Tester');
  check(true, 'alice\'s direct chat is titled with bob\'s name');
  await send(a, 'Hello Bob!');
  const direct = openChatId(a);
  const rows = await waitForRows(b, 'bob', [
    { id: direct, name: 'Alice Tester', preview: 'Hello Bob!', badge: '1 unread' },
    { id: group, name: team, preview: `${alice}: Welcome to the group`, badge: '1 unread' },
  ], 'bob\'s list shows both chats, newest first, each with its preview and one unread');

  // Times: the message's own time from the server, shown in the page's zone
  // under a heading of its local day; the list shows the same time.
  const [stored] = (await api(a, 'GET', `/chats/${direct}/messages?limit=1`)).data;
  const hello = await messageState(a, 'Hello Bob!');
  check(hello.datetime === stored.sent_time && spaces(hello.time) === spaces(clock.format(new Date(stored.sent_time))),
    `the message shows its time in the reader's zone (${hello.time} for ${stored.sent_time})`);
  const heading = await a.$eval('#messages li.day time', (el) => el.getAttribute('datetime'));
  check(heading === localDay.format(new Date(stored.sent_time)), `the day's heading names the local day (${heading})`);
  check(spaces(rows[0].time) === spaces(hello.time), 'bob\'s list shows the last message\'s time');

  // A new message moves its chat up and raises its count; your own raise
  // nothing.
  await api(a, 'POST', '/send/message', { chatID: group, content: 'Agenda for Monday' });
  await waitForRows(b, 'bob', [{ id: group, preview: `${alice}: Agenda for Monday`, badge: '2 unread' }, { id: direct, badge: '1 unread' }],
    'a new group message moves the group to the top of bob\'s list with two unread');
  await waitForRows(a, 'alice', [{ id: group, preview: 'You: Agenda for Monday', badge: '' }, { id: direct, badge: '' }],
    'alice\'s own message moves the group up in her list without an unread count');

  // Opening a chat reads it: the count goes, and the server keeps the mark.
  await openChat(b, group, team);
  await waitForMessage(b, 'Agenda for Monday');
  await waitForRows(b, 'bob', [{ id: group, badge: '' }, { id: direct, badge: '1 unread' }], 'opening the group clears its count');
  await b.waitForFunction(async (g) => {
    const res = await fetch('/chats', { headers: { Authorization: `Bearer ${sessionStorage.getItem('messenger.token')}` } });
    return (await res.json()).chats.find((c) => c.id === g)?.unread === 0;
  }, { polling: 200 }, group);
  check(true, 'the server has bob\'s group read');

  // Direct chat: once bob reads it, alice sees "Seen" under her message.
  check(!(await messageState(a, 'Hello Bob!')).seen, 'no "Seen" before bob opens the chat');
  await openChat(b, direct, 'Alice Tester');
  await waitForMessage(b, 'Hello Bob!');
  await waitForRows(b, 'bob', [{ id: group, badge: '' }, { id: direct, badge: '' }], 'opening the direct chat clears its count');
  await a.waitForFunction(() => document.querySelector('#seen')?.closest('.message')?.querySelector('.content').textContent === 'Hello Bob!');
  check(true, 'alice sees "Seen" under her message once bob has read it');
  await send(b, 'Hi Alice, how are you?');
  await waitForMessage(a, 'Hi Alice, how are you?');
  check(true, 'alice sees bob\'s answer without reloading');

  // Markup in a message is shown as text. Bob, with the chat open, reads it
  // as it comes, and "Seen" moves under it.
  await send(a, XSS);
  await waitForMessage(b, XSS);
  const images = await b.$$eval('#messages img', (els) => els.length);
  check(images === 0, 'the markup message renders as text on the other side');
  await a.waitForFunction((t) => document.querySelector('#seen')?.closest('.message')?.querySelector('.content').textContent === t, {}, XSS);
  check(true, 'a message arriving in bob\'s open chat is read at once: "Seen" moves under it');

  // Editing: with the Edit button, and with the Up arrow in the empty
  // composer (your last message). The other side sees the change in place.
  const edited = 'Hello Bob! Are you free today?';
  const first = await messageState(a, 'Hello Bob!');
  const buttons = await a.$$('#messages .message.mine');
  let target = null;
  for (const el of buttons) if ((await el.$eval('.content', (c) => c.textContent)) === 'Hello Bob!') target = el;
  await (await target.$('button.edit')).click();
  check(await a.$eval('#compose textarea', (el) => el.value) === 'Hello Bob!', 'Edit puts the message in the composer');
  await type(a, '#compose textarea', edited);
  await a.keyboard.press('Enter');
  await waitForMessage(b, edited);
  const there = await messageState(b, edited);
  check(there.id === first.id && there.edited && (await messageState(a, edited)).edited, 'the edit replaces the message in place on both sides, marked edited');
  await send(a, 'Lunch at noon?');
  await a.keyboard.press('ArrowUp');
  check(await a.$eval('#compose textarea', (el) => el.value) === 'Lunch at noon?', 'the Up arrow in the empty composer edits the last message');
  await type(a, '#compose textarea', 'Lunch at 1 pm?');
  await a.keyboard.press('Enter');
  await waitForMessage(b, 'Lunch at 1 pm?');
  check((await messageState(b, 'Lunch at 1 pm?')).edited && !(await messageState(b, 'Lunch at noon?')), 'bob sees the second edit in place');

  // Deleting one's own message removes it on both sides.
  await send(a, 'This one goes away');
  await waitForMessage(b, 'This one goes away');
  const mine = await a.$$('#messages .message.mine');
  await (await mine[mine.length - 1].$('button.delete')).click();
  await a.waitForFunction(() => ![...document.querySelectorAll('#messages .content')].some((el) => el.textContent === 'This one goes away'));
  await b.waitForFunction(() => ![...document.querySelectorAll('#messages .content')].some((el) => el.textContent === 'This one goes away'));
  check(true, 'a deleted message disappears on both sides');
  await waitForRows(b, 'bob', [{ id: direct, preview: 'Lunch at 1 pm?' }], 'the list shows the message before the deleted one as the last');
  check((await b.$$('#messages .message:not(.mine) button')).length === 0, 'other people\'s messages have no edit or delete button');

  // A long group history with one message to find further back.
  const posted = await a.evaluate(async (chatID) => {
    const headers = { Authorization: `Bearer ${sessionStorage.getItem('messenger.token')}` };
    const post = (content) => fetch('/send/message', { method: 'POST', headers, body: JSON.stringify({ chatID, content }) });
    let ok = (await post('The needle is in the haystack')).ok;
    for (let i = 1; i <= 60; i++) ok = (await post(`Plan item ${i}`)).ok && ok;
    return ok;
  }, group);
  check(posted, 'alice posts 61 messages to the group');
  await waitForRows(b, 'bob', [{ id: group, preview: `${alice}: Plan item 60`, badge: '61 unread' }, { id: direct, badge: '' }],
    'bob\'s list counts the 61 new group messages while he reads the direct chat');

  // Screenshots: the chat at desktop width, the list at phone width.
  mkdirSync(shots, { recursive: true });
  await b.screenshot({ path: join(shots, 'chat-desktop.png') });
  // A change to or from a phone viewport reloads the page.
  await b.setViewport({ width: 390, height: 844, deviceScaleFactor: 1, isMobile: true, hasTouch: true });
  await (await b.waitForSelector('.back', { visible: true })).click();
  await b.waitForSelector('#chat-list a .badge', { visible: true });
  await onLiveFeed(b, 'bob at phone width');
  await b.screenshot({ path: join(shots, 'chat-phone.png') });
  await b.setViewport({ width: 1280, height: 800 });
  await b.waitForSelector('#chat-list a .badge');

  // Search: the result names the chat and shows the message; choosing it
  // opens the group at that message, with the page around it loaded.
  await type(b, '#search-input', 'needle');
  await b.keyboard.press('Enter');
  const results = await b.waitForFunction(() => {
    const as = [...document.querySelectorAll('#search-results a')];
    return as.length && as.map((x) => ({ chat: x.dataset.chat, id: x.dataset.message, name: x.querySelector('.chat-name').textContent, text: x.querySelector('.found').textContent, mark: x.querySelector('mark')?.textContent }));
  });
  const found = await results.jsonValue();
  check(found.length === 1 && found[0].chat === group && found[0].name === team && found[0].text === `${alice}: The needle is in the haystack` && found[0].mark === 'needle',
    `the search lists the group and the message, the word marked (${JSON.stringify(found)})`);
  await b.click('#search-results a');
  await b.waitForFunction((id) => document.activeElement?.dataset.id === id && document.activeElement.classList.contains('highlight'), {}, found[0].id);
  const view = await b.$eval('.scroller', (s) => {
    const el = document.activeElement.getBoundingClientRect();
    const box = s.getBoundingClientRect();
    const texts = [...s.querySelectorAll('.content')].map((c) => c.textContent);
    return { inView: el.top >= box.top && el.bottom <= box.bottom, texts };
  });
  check(openChatId(b) === group && view.inView, 'the group opens with the message found highlighted and in view');
  check(view.texts.includes('Agenda for Monday') && !view.texts.includes('Plan item 60'), 'the page around the message is loaded, not the newest one');
  for (let i = 0; i < 10 && !(await messages(b)).includes('Plan item 60'); i++) {
    await b.$eval('.scroller', (s) => {
      s.scrollTop = s.scrollHeight;
    });
    await new Promise((r) => setTimeout(r, 300));
  }
  check((await messages(b)).includes('Plan item 60'), 'scrolling down loads the newer messages');
  await waitForRows(b, 'bob', [{ id: group, badge: '' }], 'reading to the end clears the group\'s count');

  // Days and times in the reader's zone, from a history the page is given:
  // 03:20 and 03:40 UTC fall on either side of midnight in St. John's.
  const c = await newPage('bob (second tab)');
  const token = await b.evaluate(() => sessionStorage.getItem('messenger.token'));
  await c.evaluateOnNewDocument((t) => sessionStorage.setItem('messenger.token', t), token);
  await c.setRequestInterception(true);
  const sender = { id: 'x', username: alice, first_name: 'Alice', last_name: 'Tester' };
  const given = [
    { id: '1', sent_time: '2025-01-15T03:20:00.000Z', edited_time: null },
    { id: '2', sent_time: '2025-01-15T03:40:00.000Z', edited_time: '2025-01-15T20:10:00.000Z' },
    { id: '3', sent_time: '2025-01-15T20:00:00.000Z', edited_time: null },
  ].map((m) => ({ ...m, chat_id: direct, sender, content: `Message ${m.id}` }));
  c.on('request', (r) => {
    if (r.url().includes(`/chats/${direct}/messages`)) r.respond({ status: 200, contentType: 'application/json', body: JSON.stringify(given) });
    else r.continue();
  });
  await c.goto(`${base}/app/#/chat/${direct}`);
  await waitForMessage(c, 'Message 3');
  const shown = await c.$$eval('#messages > li', (els) => els.map((el) => (el.classList.contains('day')
    ? `day ${el.querySelector('time').getAttribute('datetime')} ${el.textContent}`
    : `${el.querySelector('.content').textContent} ${el.querySelector('.meta').textContent}`)));
  check(JSON.stringify(shown.map(spaces)) === JSON.stringify([
    'day 2025-01-14 Tuesday, January 14, 2025', 'Message 1 11:50 PM',
    'day 2025-01-15 Wednesday, January 15, 2025', 'Message 2 12:10 AM edited', 'Message 3 4:30 PM',
  ]), `messages are grouped by local day with local times: ${JSON.stringify(shown)}`);
  await c.browserContext().close();

  // After a reload bob is still logged in and finds the history, edits
  // marked, and the chats he read without counts.
  await b.click('#search-close');
  await openChat(b, direct, 'Alice Tester');
  await b.reload();
  await waitForMessage(b, 'Lunch at 1 pm?');
  const history = await messages(b);
  check(JSON.stringify(history) === JSON.stringify([edited, 'Hi Alice, how are you?', XSS, 'Lunch at 1 pm?']), `the history after a reload is ${JSON.stringify(history)}`);
  check((await b.$$('#messages .edited')).length === 2, 'both edits are marked after a reload');
  await waitForRows(b, 'bob', [{ id: group, badge: '' }, { id: direct, badge: '' }], 'after a reload bob\'s read chats have no count');

  await onLiveFeed(a, 'alice');
  await onLiveFeed(b, 'bob');

  // Contacts: bob, known to alice from their chat, is added by his
  // identifier and removed again.
  await openChat(a, direct, 'Bob Tester');
  await a.click('nav a[href="#/contacts"]');
  await a.waitForSelector('#contact-form');
  const bobId = await a.$$eval('#known-people option', (os, u) => os.find((o) => o.textContent === u)?.value, bob);
  check(Boolean(bobId), 'the contact form offers bob from the chat');
  await type(a, '#contact-form input', bobId);
  await a.click('#contact-form button[type=submit]');
  await a.waitForSelector(`#contact-list button[aria-label="Remove ${bob}"]`);
  await a.click(`#contact-list button[aria-label="Remove ${bob}"]`);
  await a.waitForFunction(() => document.getElementById('contact-list')?.textContent === 'No contacts yet.');
  check(true, 'a contact is added and removed');

  // The profile shows the account; a new password works at the next login.
  await b.click('nav a[href="#/profile"]');
  await b.waitForFunction((u) => document.getElementById('profile')?.textContent.includes(u), {}, bob);
  check(true, 'the profile shows the username');
  await type(b, '#password-form input[name=new-password]', 'another-password');
  await type(b, '#password-form input[name=repeat-password]', 'another-password');
  await b.click('#password-form button[type=submit]');
  await b.waitForFunction(() => document.querySelector('#password-form .status')?.textContent === 'Password changed.');
  await b.click('header button.link');
  await b.waitForSelector('#login-form');
  check(await b.evaluate(() => sessionStorage.getItem('messenger.token')) === null, 'logging out forgets the token');
  await type(b, '#login-form input[name=username]', bob);
  await type(b, '#login-form input[name=password]', 'another-password');
  await b.keyboard.press('Enter');
  await b.waitForSelector('#chat-list');
  check(true, 'bob logs in with the new password');

  check(problems.length === 0, `no dialogs, page errors or refused resources${problems.length ? `: ${problems.join('; ')}` : ''}`);
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
  console.log('all browser checks passed');
} catch (e) {
  console.error(e.stack || String(e));
  if (problems.length) console.error(problems.join('\n'));
  await browser.close().catch(() => {});
  rmSync(profile, { recursive: true, force: true });
  process.exit(1);
}
