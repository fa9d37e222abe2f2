// Live updates: the WebSocket at /ws when it can be opened, otherwise (and
// while it is down) a poll every few seconds. After a drop (a close with
// 1013 included) the socket is opened again with the last event number
// seen, so nothing in between is missed; if the server cannot replay from
// there it says "resync": the app reads everything again and the next resume
// starts from the "ready" number of that connection. A close with 1008 (the
// token expired or the account is gone) is not retried: the poll finds out
// and ends the session.

const POLL_MS = 3000;
const MAX_RETRY_MS = 30000;

export class Live {
  // handlers: { event(frame), resync(), poll(), state(text) }
  constructor(token, handlers) {
    this.token = token;
    this.on = handlers;
    this.seq = null; // newest event number seen
    this.readySeq = null; // the "ready" number of the current connection
    this.retryMs = 1000;
    this.socket = null;
    this.pollTimer = null;
    this.retryTimer = null;
    this.stopped = false;
  }

  start() {
    this.connect();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.retryTimer);
    this.stopPolling();
    if (this.socket) this.socket.close(1000);
  }

  connect() {
    if (this.stopped) return;
    let socket;
    try {
      const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
      socket = new WebSocket(`${scheme}//${location.host}/ws`);
    } catch {
      this.dropped();
      return;
    }
    this.socket = socket;
    socket.addEventListener('open', () => {
      const auth = { type: 'auth', token: this.token };
      if (this.seq !== null) auth.since = this.seq;
      socket.send(JSON.stringify(auth));
    });
    socket.addEventListener('message', (e) => this.frame(e.data));
    socket.addEventListener('close', (e) => {
      if (this.socket !== socket) return;
      if (e.code === 1008) {
        this.socket = null;
        this.on.state('polling');
        this.startPolling();
        return;
      }
      this.dropped();
    });
  }

  frame(text) {
    let frame;
    try {
      frame = JSON.parse(text);
    } catch {
      return;
    }
    if (frame.type === 'ready') {
      // The replay after it may still be on its way: only a fresh start
      // takes this number as its resume point.
      this.readySeq = frame.seq;
      if (this.seq === null) this.seq = frame.seq;
      this.retryMs = 1000;
      this.stopPolling();
      this.on.state('live');
      // Whatever happened while polling is already on screen, but one more
      // read closes the gap between the last poll and this moment.
      this.on.poll();
    } else if (frame.type === 'resync') {
      // Whatever number we had is of no use (too old, or ahead of the
      // server): start again from this connection's.
      this.seq = this.readySeq;
      this.on.resync();
    } else {
      if (typeof frame.seq === 'number') this.seq = Math.max(this.seq ?? 0, frame.seq);
      this.on.event(frame);
    }
  }

  dropped() {
    this.socket = null;
    if (this.stopped) return;
    this.on.state('polling');
    this.startPolling();
    clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(() => this.connect(), this.retryMs);
    this.retryMs = Math.min(this.retryMs * 2, MAX_RETRY_MS);
  }

  startPolling() {
    if (this.pollTimer) return;
    this.pollTimer = setInterval(() => this.on.poll(), POLL_MS);
  }

  stopPolling() {
    clearInterval(this.pollTimer);
    this.pollTimer = null;
  }
}
