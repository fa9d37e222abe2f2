// Drives the web client in the system Chromium: two people register, chat
// directly and in a group, delete a message and read the history again
// after a reload; a message that looks like markup shows as its characters.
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
const WAIT = 20000; // live updates arrive by the poll within a few seconds
const XSS = '<img src=x onerror=alert(1)>';
const suffix = Date.now().toString(36).slice(-5) + Math.floor(Math.random() * 1e4);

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
      '--disable-dev-shm-usage',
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

async function register(page, username) {
  const answer = await page.goto(`${base}/app/`);
  check(answer.status() === 200, `${username}: /app/ answers 200`);
  check(/script-src 'self'/.test(answer.headers()['content-security-policy'] || ''), 'the page carries a Content-Security-Policy');
  await page.click('button[data-tab="register"]');
  const form = '#register-form';
  await type(page, `${form} input[name=username]`, username);
  await type(page, `${form} input[name=first_name]`, 'Test');
  await type(page, `${form} input[name=last_name]`, 'Person');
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

// The chat that `page` has open, by its identifier in the address.
function openChatId(page) {
  const m = page.url().match(/#\/chat\/([0-9a-f]+)$/);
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
  const a = await newPage('alice');
  const b = await newPage('bob');
  await register(a, alice);
  await register(b, bob);

  // A direct chat, opened by username; messages appear on the other side
  // without a reload.
  await type(a, '#direct-form input', bob);
  await a.click('#direct-form button[type=submit]');
  await a.waitForSelector('#compose textarea');
  await send(a, 'Hello Bob!');
  const direct = openChatId(a);
  check(await a.$eval('#chat-title', (el) => el.textContent) === bob, 'alice\'s direct chat is titled with bob\'s name');
  await openChat(b, direct, alice);
  await waitForMessage(b, 'Hello Bob!');
  check(true, 'bob sees alice\'s message without reloading');
  await send(b, 'Hi Alice, how are you?');
  await waitForMessage(a, 'Hi Alice, how are you?');
  check(true, 'alice sees bob\'s answer without reloading');

  // Markup in a message is shown as text.
  await send(a, XSS);
  await waitForMessage(b, XSS);
  const images = await b.$$eval('#messages img', (els) => els.length);
  check(images === 0, 'the markup message renders as text on the other side');

  // Deleting one's own message removes it on both sides.
  await send(a, 'This one goes away');
  await waitForMessage(b, 'This one goes away');
  const mine = await a.$$('#messages .message.mine');
  const last = mine[mine.length - 1];
  await (await last.$('button.delete')).click();
  await a.waitForFunction(() => ![...document.querySelectorAll('#messages .content')].some((el) => el.textContent === 'This one goes away'));
  await b.waitForFunction(() => ![...document.querySelectorAll('#messages .content')].some((el) => el.textContent === 'This one goes away'));
  check(true, 'a deleted message disappears on both sides');
  check((await b.$$('#messages .message:not(.mine) button.delete')).length === 0, 'other people\'s messages have no delete button');

  // Screenshots of the chat screen at desktop and phone widths.
  mkdirSync(shots, { recursive: true });
  await b.screenshot({ path: join(shots, 'chat-desktop.png') });
  await b.setViewport({ width: 390, height: 844, deviceScaleFactor: 1, isMobile: true, hasTouch: true });
  await waitForMessage(b, XSS);
  await b.screenshot({ path: join(shots, 'chat-phone.png') });
  await b.setViewport({ width: 1280, height: 800 });

  // A group with both of them.
  await a.goto(`${base}/app/#/chats`);
  await a.waitForSelector('#group-form');
  await type(a, '#group-form input[name=group-name]', `Team ${suffix}`);
  await type(a, '#group-form input[name=group-members]', bob);
  await a.click('#group-form button[type=submit]');
  await a.waitForFunction((n) => document.getElementById('chat-title')?.textContent === n, {}, `Team ${suffix}`);
  await send(a, 'Welcome to the group');
  await openChat(b, openChatId(a), `Team ${suffix}`);
  await waitForMessage(b, 'Welcome to the group');
  check(true, 'the new group reaches bob with its message');

  // After a reload bob is still logged in and finds the whole history.
  await openChat(b, direct, alice);
  await b.reload();
  await waitForMessage(b, XSS);
  const history = await messages(b);
  check(JSON.stringify(history) === JSON.stringify(['Hello Bob!', 'Hi Alice, how are you?', XSS]), `the history after a reload is ${JSON.stringify(history)}`);

  // Contacts: bob, known to alice from their chat, is added by his
  // identifier and removed again.
  await openChat(a, direct, bob);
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
