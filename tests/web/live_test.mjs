// The web client's live connection against a scripted socket: what it
// resumes from after a drop, a resync and the closes it must not retry.
import assert from 'node:assert/strict';
import { mock, test } from 'node:test';

class FakeSocket {
  static all = [];
  constructor(url) {
    this.url = url;
    this.sent = [];
    this.listeners = {};
    FakeSocket.all.push(this);
  }
  addEventListener(name, fn) {
    this.listeners[name] = fn;
  }
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  close() {}
  // What the server does.
  open() {
    this.listeners.open({});
  }
  frame(obj) {
    this.listeners.message({ data: JSON.stringify(obj) });
  }
  drop(code) {
    this.listeners.close({ code });
  }
}

globalThis.WebSocket = FakeSocket;
globalThis.location = { protocol: 'http:', host: '127.0.0.1' };
const { Live } = await import('../../web/js/live.js');

function start() {
  FakeSocket.all = [];
  const calls = { resync: 0, events: [] };
  const live = new Live('tok', {
    event: (f) => calls.events.push(f.seq),
    resync: () => calls.resync++,
    poll: () => {},
    state: () => {},
  });
  live.start();
  return { live, calls };
}

// Opens the newest socket and returns its auth frame's since.
function authSince() {
  const s = FakeSocket.all.at(-1);
  s.open();
  return s.sent[0].since;
}

test('resumes from the last event seen, not from ready, after a 1013 mid-replay', () => {
  mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const { live } = start();
  assert.equal(authSince(), undefined);
  let s = FakeSocket.all.at(-1);
  s.frame({ type: 'ready', seq: 40 });
  s.drop(1006);
  mock.timers.tick(1000);
  assert.equal(authSince(), 40);
  s = FakeSocket.all.at(-1);
  s.frame({ type: 'ready', seq: 50 });
  s.frame({ type: 'message.created', seq: 41, message: {} });
  s.drop(1013);
  mock.timers.tick(2000);
  assert.equal(authSince(), 41);
  live.stop();
  mock.timers.reset();
});

test('after a resync the next resume starts from that ready number', () => {
  mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const { live, calls } = start();
  authSince();
  let s = FakeSocket.all.at(-1);
  s.frame({ type: 'ready', seq: 7 });
  // As if the client had a number from a server that no longer has it.
  live.seq = 9007199254740991;
  s.drop(1006);
  mock.timers.tick(1000);
  assert.equal(authSince(), 9007199254740991);
  s = FakeSocket.all.at(-1);
  s.frame({ type: 'ready', seq: 12 });
  s.frame({ type: 'resync' });
  assert.equal(calls.resync, 1);
  s.drop(1013);
  mock.timers.tick(2000);
  assert.equal(authSince(), 12);
  live.stop();
  mock.timers.reset();
});

test('a close with 1008 is not retried', () => {
  mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const { live } = start();
  authSince();
  FakeSocket.all.at(-1).drop(1008);
  mock.timers.tick(60000);
  assert.equal(FakeSocket.all.length, 1);
  live.stop();
  mock.timers.reset();
});
