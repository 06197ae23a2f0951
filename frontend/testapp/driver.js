// The test's hands and eyes inside the real page: performs one command at a time and answers what it found.
'use strict';
(() => {
  // Kept here, so the driver still works on a page that takes the bindings away from the screen script.
  const go = window.go;
  const runtime = window.runtime;
  const App = () => go.main.App;
  // A selector, or "document", or "focused" for the element that has the focus (":focus" needs a focused window).
  const find = (sel) => ({document, focused: document.activeElement})[sel] || document.querySelector(sel);
  const mark = Symbol('mark');
  // Key presses that reached the page, counted before any handler of the page sees them.
  let keysSeen = 0;
  window.addEventListener('keydown', () => { keysSeen += 1; }, true);
  // Pointer moves and releases that reached the page, likewise.
  const pointerSeen = {move: 0, up: 0};
  window.addEventListener('mousemove', () => { pointerSeen.move += 1; }, true);
  window.addEventListener('mouseup', () => { pointerSeen.up += 1; }, true);  // set on a node by "mark", to tell later whether a redraw kept the node
  const describe = (el) => ({
    text: el.textContent.replace(/\s+/g, ' ').trim(),
    disabled: !!el.disabled,
    classes: [...(el.classList || [])],
    value: el.value === undefined ? null : el.value,
    checked: el.checked === undefined ? null : el.checked,
    type: el.getAttribute('type'),
    title: el.getAttribute('title'),
    label: el.getAttribute('aria-label'),
    role: el.getAttribute('role'),
    ariaChecked: el.getAttribute('aria-checked'),
    style: el.getAttribute('style'),
    placeholder: el.getAttribute('placeholder'),
    maxLength: el.maxLength === undefined ? null : el.maxLength,
    focused: document.activeElement === el,
    selection: typeof el.selectionStart === 'number' ? [el.selectionStart, el.selectionEnd] : null,
    marked: el[mark] === true,
    animations: el.getAnimations ? el.getAnimations().map((a) => a.animationName || '') : [],
    scrollTop: el.scrollTop === undefined ? null : el.scrollTop,
    scrollHeight: el.scrollHeight === undefined ? null : el.scrollHeight,
    clientHeight: el.clientHeight === undefined ? null : el.clientHeight,
    box: (({left, top, right, bottom}) => [left, top, right, bottom].map(Math.round))(el.getBoundingClientRect()),
  });
  const name = (el) => el.tagName.toLowerCase() + (el.id ? `#${el.id}` : '') + [...el.classList].map((c) => `.${c}`).join('');
  const inside = (a, b, across) => a.left >= b.left - 1 && a.right <= b.right + 1 && (across || (a.top >= b.top - 1 && a.bottom <= b.bottom + 1));
  const meet = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
  const where = (r) => `[${[r.left, r.top, r.right, r.bottom].map(Math.round).join(',')}]`;
  // What is drawn wrong under `sel`, one line per fault: a line of text outside the element that holds it or outside
  // its block (the children of `blocks`), two blocks, lines of text or controls that overlap without one holding the
  // other (a control laid over its positioned box on purpose, such as the eye in the password field, aside), and
  // anything outside the window's width, or also its height when `fit`; and `unbroken`, a text that must stay on one
  // line, broken across lines. The lines of a text that scrolls in its own box count only across.
  const layoutFaults = (c) => {
    const root = find(c.sel);
    const items = [];
    const texts = [];
    const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let t = walk.nextNode(); t; t = walk.nextNode()) {
      if (!t.data.trim()) continue;
      texts.push(t);
      const range = document.createRange();
      range.selectNodeContents(t);
      for (const box of range.getClientRects()) {
        if (box.width > 0 && box.height > 0) items.push({what: `"${t.data.trim()}"`, el: t.parentElement, box, text: true});
      }
    }
    for (const el of root.querySelectorAll('button, input, textarea, svg, .switch')) {
      const box = el.getBoundingClientRect();
      if (box.width > 0 && box.height > 0) items.push({what: name(el), el, box});
    }
    const blocks = [...root.querySelectorAll(c.blocks)].map((el) => ({what: name(el), el, box: el.getBoundingClientRect()}));
    const faults = [];
    for (const it of items) {
      it.across = it.text && ['auto', 'scroll'].includes(getComputedStyle(it.el).overflowY);
      const owner = it.el.getBoundingClientRect();
      if (it.text && !inside(it.box, owner, it.across)) faults.push(`${it.what} ${where(it.box)} outside its ${name(it.el)} ${where(owner)}`);
      const block = blocks.find((b) => b.el.contains(it.el));
      if (block && !inside(it.box, block.box, it.across)) faults.push(`${it.what} ${where(it.box)} outside its block ${block.what} ${where(block.box)}`);
    }
    const win = {left: 0, top: 0, right: innerWidth, bottom: innerHeight};
    for (const it of [...items, ...blocks]) {
      if (!inside(it.box, win, it.across || !c.fit)) {
        faults.push(`${it.what} ${where(it.box)} cut off by the window ${innerWidth}x${innerHeight}`);
      }
    }
    for (const t of c.unbroken ? texts : []) {
      const at = t.data.indexOf(c.unbroken);
      if (at < 0) continue;
      const range = document.createRange();
      range.setStart(t, at);
      range.setEnd(t, at + c.unbroken.length);
      const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      if (lines.size > 1) faults.push(`"${c.unbroken}" broken across ${lines.size} lines`);
    }
    // `a` or one of its boxes up to what they share with `b` laid over `b` on purpose.
    const overlaid = (a, b) => {
      for (let el = a; el && !el.contains(b); el = el.parentElement) {
        if (getComputedStyle(el).position === 'absolute') return true;
      }
      return false;
    };
    const apart = (a, b) => !a.el.contains(b.el) && !b.el.contains(a.el) && !overlaid(a.el, b.el) && !overlaid(b.el, a.el);
    for (const list of [items, blocks]) {
      list.forEach((a, i) => {
        for (const b of list.slice(i + 1)) {
          if (meet(a.box, b.box) && apart(a, b)) faults.push(`${a.what} ${where(a.box)} overlaps ${b.what} ${where(b.box)}`);
        }
      });
    }
    return faults;
  };
  // The lines of text under `sel` as drawn, each with its box and whether all of it is in view: inside the window
  // and inside every box around it that cuts off what overflows it.
  const lines = (c) => {
    const root = find(c.sel);
    const out = [];
    const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let t = walk.nextNode(); t; t = walk.nextNode()) {
      for (let i = 0; i < t.data.length; i++) {
        const range = document.createRange();
        range.setStart(t, i);
        range.setEnd(t, i + 1);
        const box = [...range.getClientRects()].find((r) => r.width > 0 && r.height > 0);
        if (!box) continue;
        const last = out[out.length - 1];
        if (last && Math.abs(last.box.top - box.top) < 2) {
          last.text += t.data[i];
          last.box = {left: last.box.left, top: last.box.top, right: box.right, bottom: Math.max(last.box.bottom, box.bottom)};
        } else {
          out.push({text: t.data[i], box: {left: box.left, top: box.top, right: box.right, bottom: box.bottom}, el: t.parentElement});
        }
      }
    }
    const win = {left: 0, top: 0, right: innerWidth, bottom: innerHeight};
    return out.map((l) => {
      let shown = inside(l.box, win);
      for (let el = l.el; el && shown; el = el.parentElement) {
        if (getComputedStyle(el).overflowY !== 'visible' || getComputedStyle(el).overflowX !== 'visible') {
          shown = inside(l.box, el.getBoundingClientRect());
        }
      }
      return {text: l.text, box: where(l.box), shown};
    });
  };
  const ops = {
    // What the script holds and what the two containers show.
    state: () => ({
      sheet, sheetData: JSON.parse(JSON.stringify(sheetData)), screen: {...screen}, hasView: !!view,
      app: document.getElementById('app').textContent.replace(/\s+/g, ' ').trim(),
      layer: document.getElementById('layer').textContent.replace(/\s+/g, ' ').trim(),
    }),
    query: (c) => { const el = find(c.sel); return el ? describe(el) : null; },
    all: (c) => [...document.querySelectorAll(c.sel)].map(describe),
    click: (c) => { const el = find(c.sel); if (!el) return false; el.click(); return true; },
    // A click as the pointer makes it: buttons take no focus from a press here, so the field that had it loses it.
    tap: (c) => {
      const el = find(c.sel);
      if (!el) return false;
      if (document.activeElement && !el.contains(document.activeElement)) document.activeElement.blur();
      el.click();
      return true;
    },
    at: (c) => {
      const el = document.elementFromPoint(c.x, c.y);
      const found = el && el.closest(c.sel);
      return found ? describe(found) : null;
    },
    // Selects the element's text and copies it as the keyboard's copy does: answers what went to the clipboard.
    copy: (c) => {
      const el = find(c.sel);
      if (!el) return null;
      const range = document.createRange();
      range.selectNodeContents(el);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      const data = new DataTransfer();
      const e = new ClipboardEvent('copy', {clipboardData: data, bubbles: true, cancelable: true});
      el.dispatchEvent(e);
      return e.defaultPrevented ? data.getData('text/plain') : String(getSelection());
    },
    focus: (c) => { const el = find(c.sel); if (!el) return false; el.focus({preventScroll: true}); return true; },
    press: (c) => {
      const el = find(c.sel);
      if (!el) return false;
      el.dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
      return true;
    },
    // Puts `value` in the field as typing would, the caret after it or at `caret`.
    type: (c) => {
      const el = find(c.sel);
      if (!el) return false;
      el.focus();
      el.value = c.value;
      if (typeof c.caret === 'number') el.setSelectionRange(c.caret, c.caret);
      el.dispatchEvent(new Event('input', {bubbles: true}));
      return true;
    },
    select: (c) => {
      const el = find(c.sel);
      if (!el) return false;
      el.focus();
      el.setSelectionRange(c.start, c.end);
      return true;
    },
    mark: (c) => {
      const el = find(c.sel);
      if (!el) return false;
      el[mark] = true;
      return true;
    },
    scroll: (c) => {
      const el = find(c.sel);
      if (!el) return false;
      el.scrollTop = c.value;
      return el.scrollTop;
    },
    layout: (c) => ({width: innerWidth, height: innerHeight, faults: layoutFaults(c)}),
    lines,
    tick: (c) => {
      const el = find(c.sel);
      if (!el) return false;
      el.checked = c.value;
      el.dispatchEvent(new Event('change', {bubbles: true}));
      return true;
    },
    // Gives the bindings back to the page.
    bind: () => {
      window.go = go;
      window.runtime = runtime;
      return true;
    },
    keysSeen: () => keysSeen,
    pointerSeen: (c) => pointerSeen[c.kind],
    // The element with the focus: "#" and its id, else its tag and classes; "" for none.
    focusName: () => {
      const el = document.activeElement;
      if (!el || el === document.body) return '';
      return el.id ? `#${el.id}` : name(el);
    },
    key: (c) => {
      const el = find(c.sel);
      if (!el) return false;
      el.dispatchEvent(new KeyboardEvent('keydown', {key: c.key, bubbles: true, cancelable: true}));
      return true;
    },
  };
  runtime.EventsOn('test-drive', (c) => {
    let out;
    try {
      out = ops[c.what](c);
    } catch (e) {
      out = {thrown: String(e)};
    }
    App().TestReport(String(c.id), out === undefined ? null : out);
  });
  // Ready once the screen script has taken its first view.
  const ready = () => {
    if (typeof view !== 'undefined' && view && document.getElementById('app').childElementCount > 0) {
      App().TestReport('ready', true);
    } else {
      setTimeout(ready, 20);
    }
  };
  ready();
})();
