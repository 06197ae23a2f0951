// The test's hands and eyes inside the real page: performs one command at a time and answers what it found.
'use strict';
(() => {
  // Kept here, so the driver still works on a page that takes the bindings away from the screen script.
  const go = window.go;
  const runtime = window.runtime;
  const App = () => go.main.App;
  const find = (sel) => (sel === 'document' ? document : document.querySelector(sel));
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
  });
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
    press: (c) => {
      const el = find(c.sel);
      if (!el) return false;
      el.dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
      return true;
    },
    type: (c) => {
      const el = find(c.sel);
      if (!el) return false;
      el.focus();
      el.value = c.value;
      el.dispatchEvent(new Event('input', {bubbles: true}));
      return true;
    },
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
