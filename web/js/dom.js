// Element building. Every text goes in as a text node, never as markup, so
// whatever users type shows as the characters they typed.

export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on')) {
      el.addEventListener(key.slice(2), value);
    } else if (key === 'class') {
      el.className = value;
    } else {
      el.setAttribute(key, value === true ? '' : String(value));
    }
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

let fieldCount = 0;

// A labelled input with a place for its own error message below it.
// Returns { row, input, error }.
export function field(label, attrs = {}, tag = 'input') {
  const id = `f${++fieldCount}`;
  const error = h('p', { class: 'field-error', id: `${id}-error`, role: 'alert' });
  const input = h(tag, { id, 'aria-describedby': `${id}-error`, ...attrs });
  const row = h('div', { class: 'field' }, h('label', { for: id }, label), input, error);
  return { row, input, error };
}

export function select(label, options, attrs = {}) {
  const f = field(label, attrs, 'select');
  for (const [value, text] of options) f.input.append(h('option', { value }, text));
  return f;
}

export function clear(el) {
  el.replaceChildren();
  return el;
}

// A status line for a form: text only.
export function say(el, text, kind = 'error') {
  el.textContent = text || '';
  el.className = `status ${text ? kind : ''}`;
}

// Makes `nodes` the children of `parent`, in that order, moving only those
// out of place: nodes that stay are not taken out and put back, so focus
// and what a screen reader has already read stay where they were.
export function place(parent, nodes) {
  const wanted = new Set(nodes);
  for (const child of [...parent.children]) if (!wanted.has(child)) child.remove();
  let cursor = parent.firstChild;
  for (const node of nodes) {
    if (node === cursor) cursor = cursor.nextSibling;
    else parent.insertBefore(node, cursor);
  }
}
