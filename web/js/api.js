// Calls to the messenger API. The token lives in sessionStorage only: it
// goes with each request in the Authorization header and never into a URL.

const TOKEN = 'messenger.token';

export const session = {
  token: () => sessionStorage.getItem(TOKEN),
  save(token) {
    sessionStorage.setItem(TOKEN, token);
  },
  clear() {
    sessionStorage.removeItem(TOKEN);
  },
  // The user the token was made for: its "user_id" claim, read (not
  // checked; the server does that) from the token's middle section.
  userId() {
    try {
      const claims = session.token().split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
      const id = JSON.parse(atob(claims)).user_id;
      return typeof id === 'string' && id ? id : null;
    } catch {
      return null;
    }
  },
};

// Raised when the server no longer accepts the token; the app logs out.
export class SessionEnded extends Error {}

// Sends one request and reads the answer: { status, data } where data is the
// parsed JSON body, or null when the body is empty or not JSON.
export async function call(method, path, body) {
  const headers = {};
  const token = session.token();
  if (token) headers.Authorization = `Bearer ${token}`;
  const init = { method, headers, cache: 'no-store' };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  const text = await res.text();
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = text;
    }
  }
  if (res.status === 403 && token && path !== '/login' && path !== '/register') {
    throw new SessionEnded('Your session has ended; please log in again.');
  }
  return { status: res.status, data };
}

// The text a refusal carries, whatever its shape.
export function reason(answer, fallback = 'Something went wrong; please try again.') {
  const d = answer.data;
  if (typeof d === 'string' && d) return d;
  if (d && typeof d.error === 'string') return d.error;
  if (d && typeof d.message === 'string') return d.message;
  if (answer.status >= 500) return 'The server could not do that right now; please try again.';
  return fallback;
}

export const ok = (answer) => answer.status === 200;
