// Times as the reader's own clock and calendar show them: a message's time
// of day, the heading of each day, and the short form of the chat list.
// The server sends RFC 3339 times in UTC; the browser's zone and language
// decide how they read.

const clock = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' });
const weekday = new Intl.DateTimeFormat(undefined, { weekday: 'short' });
const shortDate = new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
const fullDay = new Intl.DateTimeFormat(undefined, { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
const full = new Intl.DateTimeFormat(undefined, { dateStyle: 'full', timeStyle: 'short' });

// A Date, or null for a missing or unreadable time.
export function toDate(text) {
  if (!text) return null;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
}

export const clockText = (d) => clock.format(d);
export const fullText = (d) => full.format(d);

const pad = (n) => String(n).padStart(2, '0');

// The local calendar day, as YYYY-MM-DD.
export const dayKey = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

// Whole calendar days from `d` to `now` (0: the same day).
function daysAgo(d, now) {
  const a = new Date(d.getFullYear(), d.getMonth(), d.getDate());
  const b = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  return Math.round((b - a) / 86400000);
}

// The heading of a day in a chat.
export function dayText(d, now = new Date()) {
  const n = daysAgo(d, now);
  if (n === 0) return 'Today';
  if (n === 1) return 'Yesterday';
  return fullDay.format(d);
}

// The chat list's time: the time of day today, the weekday within the past
// week, the date before that.
export function listTime(d, now = new Date()) {
  const n = daysAgo(d, now);
  if (n === 0) return clock.format(d);
  if (n > 0 && n < 7) return weekday.format(d);
  return shortDate.format(d);
}
