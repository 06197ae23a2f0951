// The screens: the program sends its whole state as a view and this script redraws from it. Everything the user
// does is a call on the bound object; the script keeps only the latest view and a few form fields.
'use strict';

const NETWORK_ERROR = 'Could not reach the Calvimere server. Check your internet and try again.';

const STATUS_TEXT = {
  ACTIVE: 'Connected',
  WAITING: 'Waiting for approval',
  DATA_USED_UP: 'Your data has run out',
  EXPIRED: 'Your access has ended',
  DISABLED: 'Your account is blocked',
};

// Local part, "@", a domain that neither starts with a dot nor holds two in a row, and a last label without one.
const EMAIL = /^[^\s@"(),:;<>[\]\\]{1,64}@(?!\.)(?!.*\.\.)[^\s@"(),:;<>[\]\\]+\.[^\s@"(),:;<>[\]\\.]+$/;

const PLATFORM_WORDS = {
  linux: {system: 'your computer', name: 'Linux', autoTitle: 'Start at login and connect'},
};

// The web site is on the domain of the support mailbox, the one address of the service the view carries.
const siteDomain = (support) => {
  const text = String(support || '');
  return text.slice(text.lastIndexOf('@') + 1);
};

let view = null;
const screen = {signUp: true, email: '', busy: false, error: '', waitNote: ''};
let sheet = null;
let sheetData = {};

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const App = () => window.go.main.App;
const errorText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));
const ignore = () => {};

// A bound call whose rejection arrives as the error's text.
function call(method, ...args) {
  return Promise.resolve()
    .then(() => App()[method](...args))
    .catch((e) => { throw errorText(e); });
}

function esc(s) {
  return String(s ?? '').replace(/[&<>"']/g, (c) => ({'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'})[c]);
}

function isEmail(s) {
  const t = String(s).trim().toLowerCase();
  return t.length <= 254 && EMAIL.test(t);
}

const gb = (bytes, decimals = 1) => (Number(bytes || 0) / 1e9).toFixed(decimals);
const dateText = (sec) => new Date(sec * 1000).toLocaleDateString(undefined, {year: 'numeric', month: 'short', day: 'numeric'});
const dateTimeText = (sec) => new Date(sec * 1000).toLocaleString(undefined, {dateStyle: 'medium', timeStyle: 'short'});
const words = () => PLATFORM_WORDS[view && view.platform] || PLATFORM_WORDS.linux;
const icon = (name, cls = 'icon') => `<svg class="${cls}" aria-hidden="true"><use href="#i-${name}"/></svg>`;
const spinner = '<span class="spinner" aria-hidden="true"></span>';
const wantsLogin = (v) => !!(v && v.hasOwn && !v.loggedIn);
// An e-mail address, escaped, that may wrap only before its "@" and its dots, so no line ends inside a word: a word
// joiner after each hyphen keeps the browser from breaking there too (a copy leaves the joiners out again).
const emailHtml = (address) => esc(address).replace(/-/g, '-\u2060').replace(/[@.]/g, '<wbr>$&');
// A text, escaped, whose e-mail addresses wrap as `emailHtml` lets them.
const textHtml = (text) => String(text ?? '').split(/(\s+)/).map((w) => (w.includes('@') ? emailHtml(w) : esc(w))).join('');

// ---- start-up ----

async function start() {
  for (let i = 0; i < 100; i++) {
    if (window.go && window.go.main && window.go.main.App && window.runtime) break;
    await sleep(50);
  }
  window.runtime.EventsOn('view', (v) => {
    const wasLoggedIn = !!(view && view.loggedIn);
    view = v;
    if (wasLoggedIn && !v.loggedIn && sheet && sheet !== 'error') closeSheet();
    // Typing on the login form survives: the form is not redrawn while it is on the page.
    if (!(wantsLogin(v) && $('email'))) render();
    if (sheet === 'picker' || sheet === 'about' || sheet === 'autoConnect') renderLayer();
  });
  window.runtime.EventsOn('error', (message) => showError(message));
  window.runtime.EventsOn('update-progress', (fraction) => {
    sheetData.progress = fraction;
    const bar = $('progressBar');
    if (bar) bar.style.width = `${Math.round(fraction * 100)}%`;
  });
  view = await App().View();
  render();
}

document.addEventListener('copy', (e) => {
  const text = String(window.getSelection());
  if (!text.includes('\u2060')) return;
  e.clipboardData.setData('text/plain', text.replace(/\u2060/g, ''));
  e.preventDefault();
});

document.addEventListener('keydown', (e) => {
  if (!sheet) return;
  if (e.key === 'Escape' && sheet !== 'updating') {
    e.preventDefault();
    closeSheet();
  } else if (e.key === 'Tab' || e.keyCode === 9) {  // Shift+Tab arrives here with no name of its own
    e.preventDefault();
    moveFocus(e.shiftKey);
  }
});

// ---- screen choice ----

// The screen on the page: a view that redraws the same home or waiting screen keeps where it was scrolled to and
// what had the focus; the login form sets its own focus.
let drawnScreen = '';

function screenOf(v) {
  if (!v) return '';
  if (wantsLogin(v)) return 'login';
  return v.hasOwn && v.account && v.account.status === 'WAITING' ? 'waiting' : 'home';
}

function render() {
  const root = $('app');
  const kind = screenOf(view);
  const again = kind === drawnScreen && kind !== 'login';
  const scroller = root.querySelector('.scroll');
  const top = scroller ? scroller.scrollTop : 0;
  const focused = root.contains(document.activeElement) ? document.activeElement.id : '';
  drawnScreen = kind;
  if (kind === '') root.innerHTML = '';
  else if (kind === 'login') renderLogin();
  else if (kind === 'waiting') renderWaiting();
  else renderHome();
  if (!again) return;
  if (root.querySelector('.scroll')) root.querySelector('.scroll').scrollTop = top;
  const el = focused && $(focused);
  if (el && !el.disabled) el.focus({preventScroll: true});
}

function topbar(left = '', right = '') {
  return `<header class="topbar"><div class="slot">${left}</div><h1>Calvimere VPN</h1><div class="slot">${right}</div></header>`;
}

// ---- home ----

function accountDetail(account) {
  if (!account) return {text: '', bad: false};
  if (account.status !== 'ACTIVE') return {text: STATUS_TEXT[account.status] || '', bad: true};
  const parts = [];
  const limit = Number(account.limit_bytes || 0);
  if (limit > 0) {
    const left = Math.max(0, limit - Number(account.used_bytes || 0));
    parts.push(`${gb(left)} GB left of ${gb(limit)} GB`);
  } else {
    parts.push('No data limit');
  }
  if (account.expires_at > 0) parts.push(`until ${dateText(account.expires_at)}`);
  if (account.max_devices > 1) parts.push(`${account.devices} of ${account.max_devices} devices`);
  return {text: parts.join(' · '), bad: false};
}

function renderHome() {
  const v = view;
  const status = v.status;
  const label = status === 'stopped' && !v.preparing ? 'Connect' : 'Disconnect';
  const busy = v.preparing || status === 'starting' || status === 'stopping';
  const disabled = v.preparing || status === 'stopping';
  let line = 'Not connected';
  if (v.preparing) line = 'Finding the best server…';
  else if (status === 'starting') line = 'Connecting…';
  else if (status === 'started') line = 'Connected';
  else if (status === 'stopping') line = 'Disconnecting…';

  const selected = (v.locations || []).find((l) => l.selected);
  const right = v.hasOwn
    ? `<button class="icon-btn" id="messages" title="Messages" aria-label="Messages">${icon('bell')}${
      v.unread > 0 ? `<span class="badge" id="unread">${esc(v.unread)}</span>` : ''}</button>`
    : '';
  let html = topbar(`<button class="icon-btn" id="about" title="About" aria-label="About">${icon('info')}</button>`, right);
  html += '<main class="scroll home"><div class="grow"></div>';
  html += `<button id="connect" class="power${status === 'started' ? ' on' : ''}${busy ? ' busy' : ''}" aria-label="${label}"${
    disabled ? ' disabled' : ''}><span class="ring" aria-hidden="true"></span>${icon('power', 'power-icon')}<span class="power-label">${label}</span></button>`;
  html += `<p class="status" id="statusLine">${line}</p>`;
  if (status === 'started' && v.hasOwn) {
    html += '<p class="hint" id="hint">Pages not loading? Your data or time may have run out. Ask us for more.</p>';
  }
  html += '<div class="grow"></div>';
  html += `<button class="card server" id="server">${icon(selected ? 'star' : 'bolt', 'icon lead')}<span class="text"><span class="over">Server</span><span class="title">${
    selected ? esc(selected.name) : 'Automatic'}</span>${
    selected ? '' : '<span class="sub">Picks the fastest working server for you</span>'}</span>${icon('chev', 'icon chev')}</button>`;
  if (v.update) {
    // The title has the banner's whole width, so the version stays on one line; the notes sit beside the button,
    // whole: long ones scroll in their own box, which the keyboard reaches and scrolls too.
    html += `<div class="banner" id="banner"><b>A new version is ready <span class="nowrap">(${esc(v.update.version_name)})</span></b>${
      v.update.notes ? `<div class="notes" id="notes" tabindex="0">${esc(v.update.notes)}</div>` : ''}<button class="primary small" id="update"${
      v.updating ? ' disabled' : ''}>Update</button></div>`;
  }
  if (v.hasOwn) {
    html += `<div class="card switch-row" id="allForeign" role="switch" aria-checked="${v.allForeign}" tabindex="0"><span class="text"><span class="title">VPN for all foreign sites</span><span class="sub">${
      v.allForeign ? 'Every site outside China uses the VPN. Uses more data.' : 'Only blocked sites use the VPN. Turn on if a site does not load.'
    }</span></span><span class="switch${v.allForeign ? ' on' : ''}" aria-hidden="true"></span></div>`;
    const detail = accountDetail(v.account);
    const canLogOut = status === 'stopped' && !v.preparing;
    html += `<div class="card account-row"><button class="account" id="usage" title="Data use">${icon('person', 'icon lead')}<span class="text"><span class="title" id="accountEmail">${
      emailHtml(v.account ? v.account.email : '')}</span>${detail.text ? `<span class="sub${detail.bad ? ' danger' : ''}" id="accountDetail">${esc(detail.text)}</span>` : ''}</span></button>`;
    if (v.account && v.shop) html += '<button class="outline small" id="buy">Buy</button>';
    html += `<button class="text-btn small" id="logout"${canLogOut ? '' : ' disabled title="Disconnect first"'}>Log out</button></div>`;
  } else if (v.vpnGate) {
    html += '<p class="notice" id="vpnGate">Free servers from VPN Gate, run by volunteers. They can be slow and do not work in mainland China.</p>';
  }
  html += '</main>';
  $('app').innerHTML = html;

  $('about').onclick = () => openSheet('about');
  if ($('messages')) {
    $('messages').onclick = () => {
      openSheet('inbox');
      call('MarkAllRead').catch(ignore);
    };
  }
  $('connect').onclick = () => {
    if (status === 'stopped') connect();
    else if (status === 'started' || status === 'starting') call('Disconnect').catch(showError);
  };
  $('server').onclick = () => openSheet('picker');
  if ($('update')) $('update').onclick = () => startUpdate();
  if ($('allForeign')) {
    bindSwitch($('allForeign'), () => call('SetAllForeign', !v.allForeign).catch(showError));
    $('usage').onclick = () => openSheet('usage');
    if ($('buy')) $('buy').onclick = () => call('Open', 'shop').catch(ignore);
    $('logout').onclick = () => openSheet('logout');
  }
}

async function connect() {
  try {
    await call('Connect');
  } catch (text) {
    if (text.includes('out_of_plan')) openSheet('outOfPlan');
    else showError(text);
  }
}

async function startUpdate() {
  openSheet('updating', {progress: 0});
  try {
    await call('StartUpdate');
  } catch (text) {
    closeSheet();
    showError(text);
  }
}

// ---- login and sign-up ----

function renderLogin() {
  const signUp = screen.signUp;
  const shop = view.shop;
  let html = topbar();
  html += `<main class="scroll form-screen"><div class="hero">${icon('account', 'hero-icon')}</div>`;
  html += `<h2>${signUp ? 'Create an account' : 'Log in'}</h2>`;
  html += `<p class="lead">${signUp
    ? 'Sign up with your e-mail and a password. We check new accounts by hand and give you data, usually within a day.'
    : 'Log in with the e-mail and password of your Calvimere account.'}</p>`;
  html += `<label class="field"><span class="label">E-mail</span><input id="email" type="text" inputmode="email" autocomplete="username" spellcheck="false" autocapitalize="off" value="${
    esc(screen.email)}"></label><p class="help" id="emailHelp"></p>`;
  html += `<label class="field"><span class="label">Password</span><span class="password"><input id="password" type="password" autocomplete="${
    signUp ? 'new-password' : 'current-password'}"><button type="button" class="icon-btn small" id="showPassword" tabindex="-1" title="Show password" aria-label="Show password">${
    icon('eye')}</button></span></label><p class="help" id="passwordHelp"></p>`;
  if (signUp) {
    html += '<label class="field"><span class="label">Password again</span><input id="password2" type="password" autocomplete="new-password"></label><p class="help" id="password2Help"></p>';
  }
  if (screen.error) html += `<p class="error" id="loginError">${esc(screen.error)}</p>`;
  html += `<button class="primary wide" id="submit" disabled>${signUp ? 'Sign up' : 'Log in'}</button>`;
  html += `<button class="text-btn" id="switchMode">${signUp ? 'Have an account? Log in' : 'No account yet? Sign up'}</button>`;
  if (shop) html += '<button class="text-btn" id="buyPlan">No account yet? Buy a plan on our website</button>';
  html += '</main>';
  $('app').innerHTML = html;

  for (const id of ['email', 'password', 'password2']) {
    const field = $(id);
    if (!field) continue;
    field.oninput = check;
    field.onkeydown = (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        if (check()) submit();
      }
    };
  }
  $('showPassword').onclick = () => {
    const show = $('password').type === 'password';
    for (const id of ['password', 'password2']) if ($(id)) $(id).type = show ? 'text' : 'password';
  };
  $('submit').onclick = () => submit();
  $('switchMode').onclick = () => {
    screen.signUp = !screen.signUp;
    screen.error = '';
    render();
  };
  if ($('buyPlan')) $('buyPlan').onclick = () => call('ShopEmail', screen.email).catch(ignore);
  showBusy();
  check();
  (screen.email ? $('password') : $('email')).focus();
}

function setHelp(id, text, wrong) {
  const el = $(id);
  if (!el) return;
  el.textContent = text;
  el.classList.toggle('wrong', wrong);
}

function check() {
  if (!$('email')) return false;
  const email = $('email').value.trim();
  screen.email = email;
  const at = email.lastIndexOf('@');
  const wrongEmail = email !== '' && at >= 0 && email.slice(at + 1).includes('.') && !isEmail(email);
  const normal = screen.signUp ? 'For example name@qq.com or name@gmail.com' : '';
  setHelp('emailHelp', wrongEmail ? 'Check the e-mail address' : normal, wrongEmail);
  const password = $('password').value;
  const length = [...password].length;
  let ready = isEmail(email) && !screen.busy;
  if (screen.signUp) {
    const short = password !== '' && length < 6;
    setHelp('passwordHelp', short ? 'At least 6 characters' : '', short);
    const again = $('password2') ? $('password2').value : '';
    const differ = again !== '' && again !== password;
    setHelp('password2Help', differ ? 'The two passwords are not the same' : '', differ);
    ready = ready && length >= 6 && again === password;
  } else {
    ready = ready && length >= 1;
  }
  $('submit').disabled = !ready;
  return ready;
}

// Shows the form's busy state: a spinner in the disabled submit button and the mode and shop buttons disabled.
function showBusy() {
  const submitButton = $('submit');
  if (!submitButton) return;
  const label = screen.signUp ? 'Sign up' : 'Log in';
  submitButton.innerHTML = screen.busy ? `${spinner}<span>${label}</span>` : label;
  if (screen.busy) submitButton.disabled = true;
  for (const id of ['switchMode', 'buyPlan']) if ($(id)) $(id).disabled = screen.busy;
}

async function submit() {
  if (!check()) return;
  const email = screen.email;
  const password = $('password').value;
  const signUp = screen.signUp;
  screen.busy = true;
  screen.error = '';
  if ($('loginError')) $('loginError').remove();
  showBusy();
  let answer;
  try {
    answer = signUp ? await App().SignUp(email, password) : await App().LogIn(email, password, false);
  } catch (e) {
    answer = {error: NETWORK_ERROR};
  }
  screen.busy = false;
  if (answer && answer.inUse) {
    showBusy();
    check();
    const retry = async () => {
      screen.busy = true;
      showBusy();
      let again;
      try {
        again = await App().LogIn(email, password, true);
      } catch (e) {
        again = {error: NETWORK_ERROR};
      }
      done(again);
    };
    openSheet('devicesFull', {devices: answer.inUse, retry});
    return;
  }
  done(answer);
}

function done(answer) {
  screen.busy = false;
  if (answer && answer.error) {
    screen.error = answer.error;
    render();
  } else if (answer && answer.view) {
    view = answer.view;
    screen.waitNote = '';
    render();
  } else {
    showBusy();
    check();
  }
}

// ---- waiting for approval ----

function renderWaiting() {
  const shop = view.shop;
  let html = topbar();
  html += `<main class="scroll form-screen"><div class="hero">${icon('hourglass', 'hero-icon')}</div><h2>Waiting for approval</h2>`;
  html += `<p class="lead" id="waitText">Thanks for signing up, ${emailHtml(view.account ? view.account.email : '')}! We check new accounts by hand: once you are approved, you can connect.${
    shop ? ' Buy a plan to start as soon as your payment is confirmed.' : ''}</p>`;
  if (screen.waitNote) html += `<p class="lead note" id="waitNote">${esc(screen.waitNote)}</p>`;
  html += '<button class="primary wide" id="checkAgain">Check again</button>';
  if (shop) html += '<button class="outline wide" id="buyPlan">Buy a plan</button>';
  html += '<button class="text-btn" id="waitLogout">Log out</button></main>';
  $('app').innerHTML = html;

  $('checkAgain').onclick = async () => {
    const button = $('checkAgain');
    button.disabled = true;
    button.innerHTML = `${spinner}<span>Check again</span>`;
    let answer;
    try {
      answer = await call('CheckApproval');
    } catch (e) {
      answer = 'offline';
    }
    if (answer === 'waiting') screen.waitNote = 'Not approved yet. Please check again later.';
    else if (answer === 'offline') screen.waitNote = NETWORK_ERROR;
    else screen.waitNote = '';
    try {
      view = await call('View');
    } catch (e) {
      // The view from before stays.
    }
    render();
  };
  if ($('buyPlan')) $('buyPlan').onclick = () => call('Open', 'shop').catch(ignore);
  $('waitLogout').onclick = () => logOut();
}

async function logOut() {
  try {
    view = await call('LogOut');
  } catch (text) {
    showError(text);
    return;
  }
  render();
}

function showError(text) {
  const message = errorText(text).replace(/^Error:\s*/, '');
  openSheet('error', {message});
}

// ---- sheets and dialogs ----

// Where the focus goes back when the layer closes: what had it when the first sheet or dialog opened over the screen.
let returnFocus = null;

// The tooltip shown for what the pointer rests on stays until the pointer moves, also when a layer has been drawn over
// it or taken away from under it: each opening and closing takes it down.
function hideTooltip() {
  if (window.runtime && window.runtime.HideTooltip) window.runtime.HideTooltip();
}

function openSheet(name, data = {}) {
  hideTooltip();
  const active = document.activeElement;
  if (!$('layer').contains(active)) returnFocus = active && active !== document.body ? {el: active, id: active.id} : null;
  sheet = name;
  sheetData = data;
  renderLayer();
  // Keys go to the sheet, not to the screen behind it (Enter in the login form would send it again).
  if (!$('layer').contains(document.activeElement)) {
    const box = $('layer').querySelector('[role]');
    if (box) box.focus({preventScroll: true});
  }
}

function closeSheet() {
  hideTooltip();
  sheet = null;
  sheetData = {};
  renderLayer();
  const back = returnFocus;
  returnFocus = null;
  let el = back && (back.el.isConnected ? back.el : back.id && $(back.id));
  // The login form may have been drawn anew meanwhile: its own field then.
  if ((!el || el.disabled) && $('email')) el = screen.email ? $('password') : $('email');
  if (el && !el.disabled) el.focus();
}

// The opening whose sheet frame is on the page. Redrawing the same opening keeps the frame, so the sheet does not
// rise again, and refills only its body.
let framed = null;

function renderLayer() {
  const layer = $('layer');
  // The screen behind an open sheet or dialog takes neither the focus nor a press, so no key acts there.
  $('app').inert = !!sheet;
  if (!sheet) {
    framed = null;
    layer.innerHTML = '';
    return;
  }
  SHEETS[sheet]();
}

// Tab and Shift+Tab walk round the open layer's controls, from the last back to the first: the screen behind is
// out of reach, and the browser's own walk would leave the page and come back to it there.
function moveFocus(back) {
  const layer = $('layer');
  const items = [...layer.querySelectorAll('button, input, textarea, select, a[href], [tabindex]')]
    .filter((el) => el.tabIndex >= 0 && !el.disabled && el.getClientRects().length > 0);
  if (items.length === 0) {
    const box = layer.querySelector('[role]');
    if (box) box.focus({preventScroll: true});
    return;
  }
  const at = items.indexOf(document.activeElement);
  items[back ? (at <= 0 ? items.length : at) - 1 : (at + 1) % items.length].focus();
}

// True while the sheet whose state is `data` is still the open one; late answers check it before they redraw.
const stillOpen = (name, data) => sheet === name && sheetData === data;

// Draws the open sheet: the whole frame when it opens, afterwards only its body, which keeps its scroll position.
// The frame holds still while open: it never gets shorter (the body keeps where it was scrolled to even when its
// content gets shorter), it grows with its content up to its most (88 % of the window) and so follows the window when
// that grows. What the sheet says in answer (marked "answer") is brought into view when it appears.
function sheetFrame(title, body) {
  const frame = $('sheetBody');
  const shown = new Set();
  if (framed === sheetData && frame) {
    // As high as it is now, which may be more than it was drawn at: the window may have grown since.
    holdHeight($('layer').querySelector('.sheet'));
    for (const el of frame.querySelectorAll('.answer')) shown.add(el.id);
    const top = frame.scrollTop;
    frame.style.paddingBottom = '';
    fill(frame, body);
    const last = frame.lastElementChild;
    if (frame.scrollTop < top && last) {
      // Room below shorter content, enough to stay scrolled where it was; it goes with the next drawing.
      const end = last.getBoundingClientRect().bottom - frame.getBoundingClientRect().top + frame.scrollTop;
      frame.style.paddingBottom = `${top + frame.clientHeight - end}px`;
      frame.scrollTop = top;
    }
  } else {
    $('layer').innerHTML = `<div class="scrim" id="scrim"><section class="sheet" role="dialog" aria-modal="true" tabindex="-1" aria-label="${
      esc(title)}"><header class="sheet-head"><h2>${esc(title)}</h2><button class="icon-btn" id="sheetClose" title="Close" aria-label="Close">${
      icon('close')}</button></header><div class="sheet-body" id="sheetBody">${body}</div></section></div>`;
    framed = sheetData;
  }
  const room = $('layer').querySelector('.error-room');
  if (room) sheetData.errorRoom = Math.max(sheetData.errorRoom || 0, room.offsetHeight);
  holdHeight($('layer').querySelector('.sheet'));
  const inner = $('sheetBody');
  for (const el of inner.querySelectorAll('.answer')) {
    if (!shown.has(el.id)) intoView(inner, el);
  }
}

// The sheet's height reached so far is the least it keeps, never more than the window allows.
function holdHeight(box) {
  const height = Math.ceil(box.getBoundingClientRect().height);
  if (height > (Number(box.dataset.least) || 0)) {
    box.dataset.least = height;
    box.style.minHeight = `min(${height}px, 88%)`;
  }
}

// Scrolls `scroller` as little as brings `el` whole into view inside its padding, its top first when it is taller
// than the view.
function intoView(scroller, el) {
  const rect = scroller.getBoundingClientRect();
  const style = getComputedStyle(scroller);
  const top = rect.top + parseFloat(style.paddingTop);
  const bottom = rect.bottom - parseFloat(style.paddingBottom);
  const box = el.getBoundingClientRect();
  if (box.bottom > bottom) scroller.scrollTop += Math.ceil(Math.min(box.bottom - bottom, box.top - top));
  else if (box.top < top) scroller.scrollTop -= Math.ceil(top - box.top);
}

function dialogFrame(title, text, buttons, extra = '') {
  framed = null;
  $('layer').innerHTML = `<div class="scrim" id="scrim"><section class="dialog" role="alertdialog" aria-modal="true" tabindex="-1"${
    title ? ` aria-label="${esc(title)}"` : ''}>${title ? `<h2>${esc(title)}</h2>` : ''}${extra}<p class="dialog-text selectable" id="dialogText">${
    textHtml(text)}</p><div class="buttons">${buttons}</div></section></div>`;
  // A text taller than the box scrolls in it, with the keyboard too.
  const shown = $('dialogText');
  if (shown.scrollHeight > shown.clientHeight) shown.tabIndex = 0;
}

// Puts new markup into `el`. A text field of `el` being typed in stays the same element when the new markup has it
// again, so its text, caret and any input-method composition survive (it keeps its own attributes too); any other
// focused element is found again by its id, or by its `data-key` (a part of a list row: the part and the row's name,
// wherever the row now is).
function fill(el, html) {
  const t = document.createElement('template');
  t.innerHTML = html;
  const active = document.activeElement;
  const field = active && active.id && active.parentNode === el && ['INPUT', 'TEXTAREA'].includes(active.tagName);
  const twin = field ? t.content.getElementById(active.id) : null;
  if (twin && twin.parentNode === t.content && twin.tagName === active.tagName) {
    for (const c of [...el.childNodes]) if (c !== active) c.remove();
    const nodes = [...t.content.childNodes];
    const at = nodes.indexOf(twin);
    active.before(...nodes.slice(0, at));
    active.after(...nodes.slice(at + 1));
    return;
  }
  const id = el.contains(active) ? active.id : '';
  const key = el.contains(active) ? active.dataset.key : undefined;
  el.replaceChildren(t.content);
  let again = id && $(id);
  if (!again && key !== undefined) again = [...el.querySelectorAll('[data-key]')].find((x) => x.dataset.key === key);
  if (again && !again.disabled) again.focus({preventScroll: true});
}

// The sheet's error line (its state's "error") in a room of its own, kept from the start, so that nothing below it
// moves when it comes or goes: two lines high, or as high as the tallest error this opening has shown.
function errorLine(id, data) {
  const text = data.error ? `<p class="error answer" id="${id}">${esc(data.error)}</p>` : '';
  return `<div class="error-room"${data.errorRoom ? ` style="min-height:${data.errorRoom}px"` : ''}>${text}</div>`;
}

function bindClose(outside = true) {
  if ($('sheetClose')) $('sheetClose').onclick = () => closeSheet();
  if (outside) {
    const scrim = $('scrim');
    scrim.onmousedown = (e) => {
      if (e.target === scrim) closeSheet();
    };
  }
}

// A switch row acts on a click and, while it has the focus, on Space and Enter, as a switch does.
function bindSwitch(el, flip) {
  el.onclick = flip;
  el.onkeydown = (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      flip();
    }
  };
}

function row(id, iconName, title, sub = '', extra = '') {
  return `<button class="row" id="${id}">${icon(iconName, 'icon lead')}<span class="text"><span class="title">${esc(title)}</span>${
    sub ? `<span class="sub">${textHtml(sub)}</span>` : ''}</span>${extra}</button>`;
}

function drawPicker() {
  const locations = (view.locations || []).filter((l) => l.own);
  const anySelected = (view.locations || []).some((l) => l.selected);
  const tick = icon('check', 'icon tick');
  let body = row('pick-auto', 'bolt', 'Automatic', 'Picks the fastest working server for you', anySelected ? '' : tick);
  body += '<hr>';
  locations.forEach((l, i) => { body += row(`pick-${i}`, 'star', l.name, 'Calvimere server', l.selected ? tick : ''); });
  sheetFrame('Choose a server', body);
  bindClose();
  const choose = (id) => {
    closeSheet();
    call('Select', id).catch(ignore);
  };
  $('pick-auto').onclick = () => choose('');
  locations.forEach((l, i) => { $(`pick-${i}`).onclick = () => choose(l.id); });
}

function drawAbout() {
  const w = words();
  const hasAccount = !!view.account;
  let body = `<div class="about-head"><img src="icon.png" alt="" class="app-icon"><h3>Calvimere VPN</h3><p class="muted" id="version">Version ${
    esc(view.version)}${view.portable ? ' · portable' : ''}</p></div>`;
  body += row('about-support', 'mail', 'Contact support', hasAccount ? '' : view.support);
  if (view.hasOwn && hasAccount) body += row('about-usage', 'chart', 'Data use', 'Your data per day and how fast each location answers');
  body += row('about-apps', 'apps', 'Apps and the VPN', 'Choose which programs always or never use the VPN');
  body += row('about-auto', 'shield', w.autoTitle, `Connect automatically when you sign in to ${w.system}`);
  body += row('about-devices', 'devices', 'Use on your phone or another device', 'Android app, iPhone, Mac, Linux');
  body += row('about-website', 'globe', 'Website', siteDomain(view.support));
  body += row('about-privacy', 'policy', 'Privacy policy');
  body += row('about-source', 'code', 'Source code', 'Ask us for the source code of this app');
  body += '<p class="licence">Calvimere VPN is built on the Calvimere tunnel engine by the Calvimere team, under the licence GPL-3.0. You may ask us for the complete source code of the version you have.</p>';
  sheetFrame('About', body);
  bindClose();
  const open = (target) => call('Open', target).catch(ignore);
  $('about-support').onclick = () => (hasAccount ? openSheet('support') : open('mail'));
  if ($('about-usage')) $('about-usage').onclick = () => openSheet('usage');
  $('about-apps').onclick = () => openSheet('apps');
  $('about-auto').onclick = () => openSheet('autoConnect');
  $('about-devices').onclick = () => open('devices');
  $('about-website').onclick = () => open('website');
  $('about-privacy').onclick = () => open('privacy');
  $('about-source').onclick = () => open('source');
}

function drawInbox() {
  const data = sheetData;
  let body;
  if (!data.messages) {
    body = `<div class="loading">${spinner}</div>`;
    if (!data.asked) {
      data.asked = true;
      call('Inbox').then((list) => list, () => []).then((list) => {
        if (!stillOpen('inbox', data)) return;
        data.messages = list || [];
        renderLayer();
      });
    }
  } else if (data.messages.length === 0) {
    body = '<p class="empty">No messages yet. News from Calvimere shows up here.</p>';
  } else {
    body = data.messages.map((m) => `<article class="message"><p class="muted small">${esc(dateTimeText(m.created_at))}</p><p class="message-title${
      m.read ? '' : ' unread'}">${esc(m.title || 'Calvimere VPN')}</p>${m.body ? `<p class="message-body selectable">${esc(m.body)}</p>` : ''}</article><hr>`).join('');
  }
  sheetFrame('Messages', body);
  bindClose();
  // The messages scroll in the body, which the keyboard reaches and scrolls too.
  if (data.messages && data.messages.length) $('sheetBody').tabIndex = 0;
}

function drawUsage() {
  const data = sheetData;
  if (!data.loaded) {
    data.loaded = true;
    call('Usage').then((u) => u, () => ({days: null, error: NETWORK_ERROR})).then((u) => {
      data.usage = u || {days: null};
      if (stillOpen('usage', data)) renderLayer();
    });
  }
  let body = '';
  if (!data.usage) {
    body += `<div class="loading">${spinner}</div>`;
  } else if (data.usage.error) {
    body += `<p class="error answer" id="usageError">${esc(data.usage.error)}</p>`;
  } else {
    const days = data.usage.days || [];
    const today = days.length ? days[days.length - 1].bytes : 0;
    const total = days.reduce((sum, d) => sum + Number(d.bytes || 0), 0);
    const most = Math.max(1, ...days.map((d) => Number(d.bytes || 0)));
    body += `<p class="summary" id="usageSummary">Today ${gb(today, 2)} GB · last 30 days ${gb(total, 2)} GB</p>`;
    body += `<div class="chart" id="chart">${days.map((d) => {
      const bytes = Number(d.bytes || 0);
      const height = bytes === 0 ? 2 : Math.max(2, (bytes / most) * 100);
      return `<div class="bar${bytes === 0 ? ' none' : ''}" style="height:${height}%" title="${esc(d.day)}: ${gb(bytes, 2)} GB"></div>`;
    }).join('')}</div>`;
    if (days.length) body += `<div class="axis"><span>${esc(String(days[0].day).slice(5))}</span><span>Today</span></div>`;
  }
  body += '<h3>How fast each location answers</h3>';
  if (view.status !== 'stopped') {
    body += '<p class="muted" id="pingNote">Disconnect to test the locations from your network.</p>';
  } else {
    // The rows with "Test now" below them: each test's answer, brought into view when it comes.
    body += `<div class="pings answer" id="pings-${data.tests || 0}">${(data.pings || []).map((p) => `<div class="ping"><span>${esc(p.name)}</span>${
      p.ms < 0 ? '<span class="danger">No answer</span>' : `<span>${esc(p.ms)} ms</span>`}</div>`).join('')}`;
    body += `<button class="outline" id="testNow"${data.testing ? ' disabled' : ''}>${data.testing ? 'Testing…' : 'Test now'}</button></div>`;
  }
  sheetFrame('Data use', body);
  bindClose();
  if ($('testNow')) {
    $('testNow').onclick = async () => {
      data.testing = true;
      renderLayer();
      let rows;
      try {
        rows = await call('Pings');
      } catch (e) {
        rows = [];
      }
      data.pings = rows || [];
      data.tests = (data.tests || 0) + 1;
      data.testing = false;
      if (stillOpen('usage', data)) renderLayer();
    };
  }
}

function drawSupport() {
  const data = sheetData;
  // Drawn again, the text keeps its caret, its selection and where it was scrolled to.
  const before = $('supportText');
  const kept = before && [before.selectionStart, before.selectionEnd, before.selectionDirection, before.scrollTop];
  let body;
  if (data.sent) {
    body = '<p class="answer" id="supportSent">Thanks, we got your message. Our answer will appear in Messages.</p><div class="buttons"><button class="primary" id="supportDone">Close</button></div>';
  } else {
    const attach = data.attach !== false;
    const blank = !(data.text || '').trim();
    body = '<p>Tell us what happened. We answer in Messages, usually within a day.</p>';
    body += `<textarea id="supportText" rows="5" maxlength="2000" placeholder="Your message">${esc(data.text || '')}</textarea>`;
    body += `<label class="check"><input type="checkbox" id="attach"${attach ? ' checked' : ''}><span>Attach a diagnostic report</span></label>`;
    body += `<p class="muted small">App and ${words().name} version, connection settings and a test of each location. Never the sites you visit.</p>`;
    body += errorLine('supportError', data);
    body += `<button class="primary wide" id="send"${data.busy || blank ? ' disabled' : ''}>${data.busy ? spinner : ''}<span>Send</span></button>`;
    body += `<button class="text-btn" id="supportMail">Or e-mail ${emailHtml(view.support)}</button>`;
  }
  sheetFrame('Contact support', body);
  bindClose(false);
  if (data.sent) {
    $('supportDone').onclick = () => closeSheet();
    return;
  }
  const text = $('supportText');
  text.oninput = () => {
    data.text = text.value;
    $('send').disabled = !!data.busy || !text.value.trim();
  };
  $('attach').onchange = () => { data.attach = $('attach').checked; };
  $('supportMail').onclick = () => call('Open', 'mail').catch(ignore);
  $('send').onclick = async () => {
    data.busy = true;
    data.error = '';
    renderLayer();
    try {
      await call('SendSupport', data.text || '', data.attach !== false);
      data.sent = true;
    } catch (e) {
      data.error = e;
    }
    data.busy = false;
    if (stillOpen('support', data)) renderLayer();
  };
  text.focus({preventScroll: true});
  if (kept) {
    text.setSelectionRange(kept[0], kept[1], kept[2]);
    text.scrollTop = kept[3];
  } else {
    text.setSelectionRange(text.value.length, text.value.length);
  }
}

const CHOICES = [['auto', 'Auto'], ['always', 'Always'], ['never', 'Never']];

function appSub(entry) {
  if (entry.choice === 'always') return 'Always through the VPN';
  if (entry.choice === 'never') return 'Never through the VPN';
  if (entry.auto === 'china') return 'Automatic: Chinese app, skips the VPN';
  if (entry.auto === 'game') return 'Automatic: game, always uses the VPN';
  return 'Automatic: by the sites it opens';
}

// The list read again after a choice, its rows where they were shown (`shown`), so that none moves under the
// pointer: the entries as `list` gives them, in the order of `shown`, and the chosen name, when it is new, first,
// where the typed row was; a chosen name that the list no longer holds stays, as chosen. When the programs differ
// otherwise (one started or ended meanwhile), the list is made anew in its own order.
function keepRows(list, shown, name, choice) {
  const key = (n) => String(n).toLowerCase();
  const chosen = key(name);
  const answered = new Map(list.map((e) => [key(e.name), e]));
  const before = new Set(shown.map((e) => key(e.name)));
  const others = (keys) => JSON.stringify([...keys].filter((k) => k !== chosen).sort());
  if (others(answered.keys()) !== others(before)) return list;
  const rows = shown.map((e) => answered.get(key(e.name)) || {...e, choice});
  return before.has(chosen) || !answered.has(chosen) ? rows : [answered.get(chosen), ...rows];
}

function drawApps() {
  const data = sheetData;
  const search = data.search || '';
  const needle = search.toLowerCase();
  let body = '<p class="muted">By default the VPN decides by itself: Chinese apps skip the VPN, international games always use it, and other apps follow the switch on the home screen. Choose Always or Never to decide for one app. The apps running now are listed; type a name to add another.</p>';
  body += `<input id="appSearch" type="search" placeholder="Search apps" spellcheck="false" autocomplete="off" value="${esc(search)}">`;
  if (!data.list) {
    body += `<div class="loading">${spinner}</div>`;
    if (!data.asked) {
      data.asked = true;
      call('Apps').then((list) => list, () => []).then((list) => {
        if (!stillOpen('apps', data)) return;
        data.answer = list || [];
        data.list = data.answer;
        renderLayer();
      });
    }
  } else {
    if (search && !data.list.some((e) => e.name.toLowerCase() === needle)) {
      body += `<div class="app typed" id="typedRow"><span class="text"><span class="title">Not running now? Choose for “${esc(search)}” anyway:</span></span><span class="segments">${
        CHOICES.slice(1).map(([c, label]) => `<button data-typed="${c}" data-key="${c} ${esc(search)}">${label}</button>`).join('')}</span></div>`;
    }
    data.list.forEach((e, i) => {
      if (needle && !e.name.toLowerCase().includes(needle)) return;
      body += `<div class="app" id="app-${i}"><span class="text"><span class="title">${esc(e.name)}</span><span class="sub">${esc(appSub(e))}</span></span><span class="segments">${
        CHOICES.map(([c, label]) => `<button data-i="${i}" data-choice="${c}" data-key="${c} ${esc(e.name)}"${
          e.choice === c ? ' class="on"' : ''}>${label}</button>`).join('')}</span></div>`;
    });
  }
  sheetFrame('Apps and the VPN', body);
  bindClose();
  const field = $('appSearch');
  field.oninput = () => {
    data.search = field.value;
    if (data.answer) data.list = data.answer;  // a new search makes the list anew, in the program's order
    renderLayer();
  };
  const choose = async (name, choice) => {
    try {
      await call('SetApp', name, choice);
    } catch (e) {
      // The list read next shows what was stored.
    }
    let list;
    try {
      list = (await call('Apps')) || [];
    } catch (e) {
      list = null;
    }
    if (list) {
      data.answer = list;
      data.list = keepRows(list, data.list, name, choice);
    }
    if (stillOpen('apps', data)) renderLayer();
  };
  for (const b of $('layer').querySelectorAll('button[data-choice]')) {
    b.onclick = () => choose(data.list[Number(b.dataset.i)].name, b.dataset.choice);
  }
  for (const b of $('layer').querySelectorAll('button[data-typed]')) {
    b.onclick = () => choose(search, b.dataset.typed);
  }
}

function drawAutoConnect() {
  const data = sheetData;
  const w = words();
  let body = `<p>Calvimere VPN starts when you sign in to ${w.system} and connects by itself, so you are protected from the start. While the VPN is connected, programs cannot go around it (built-in kill switch).</p>`;
  body += `<div class="card switch-row" id="autoRow" role="switch" aria-checked="${!!view.autoConnect}" tabindex="0"><span class="text"><span class="title">${
    w.autoTitle}</span></span><span class="switch${view.autoConnect ? ' on' : ''}" aria-hidden="true"></span></div>`;
  body += errorLine('autoError', data);
  if (view.portable) body += '<p class="muted" id="portableNote">This is the portable copy: it starts from where it is now, so keep it in the same folder.</p>';
  sheetFrame(w.autoTitle, body);
  bindClose();
  bindSwitch($('autoRow'), async () => {
    try {
      await call('SetAutoConnect', !view.autoConnect);
      data.error = '';
    } catch (e) {
      data.error = e;
    }
    try {
      view = await call('View');
    } catch (e) {
      // The view from before stays.
    }
    if (stillOpen('autoConnect', data)) renderLayer();
  });
}

function drawLogout() {
  const email = view.account ? view.account.email : '';
  dialogFrame('', `Log out of ${email}?`,
    '<button class="text-btn" id="dialogCancel">Cancel</button><button class="primary danger" id="dialogOK">Log out</button>');
  bindClose();
  $('dialogCancel').onclick = () => closeSheet();
  $('dialogOK').onclick = () => {
    closeSheet();
    logOut();
  };
}

function drawOutOfPlan() {
  const title = view.account ? STATUS_TEXT[view.account.status] || '' : '';
  if (!view.shop) {
    dialogFrame(title, `Your plan has ended. To keep using Calvimere VPN, contact us at ${view.support}.`,
      '<button class="primary" id="dialogOK">OK</button>');
    bindClose();
    $('dialogOK').onclick = () => closeSheet();
    return;
  }
  dialogFrame(title,
    'Buy a plan to keep using Calvimere VPN. You pay with WeChat Pay on our website, and the app tells you as soon as your plan is added.',
    '<button class="text-btn" id="dialogCancel">Cancel</button><button class="primary" id="dialogOK">Buy a plan</button>');
  bindClose();
  $('dialogCancel').onclick = () => closeSheet();
  $('dialogOK').onclick = () => {
    closeSheet();
    call('Open', 'shop').catch(ignore);
  };
}

function drawDevicesFull() {
  const data = sheetData;
  dialogFrame('Your devices are all in use',
    `Your plan is already in use on: ${(data.devices || []).join(', ')}. Use it on this computer instead? The other device will be signed out and stop connecting.`,
    '<button class="text-btn" id="dialogCancel">Cancel</button><button class="primary" id="dialogOK">Use on this computer</button>');
  bindClose();
  $('dialogCancel').onclick = () => closeSheet();
  $('dialogOK').onclick = () => {
    const retry = data.retry;
    closeSheet();
    if (retry) retry();
  };
}

function drawUpdating() {
  const percent = Math.round(Number(sheetData.progress || 0) * 100);
  dialogFrame('Downloading the update…',
    `Calvimere VPN closes for a moment while it updates and then starts again${view.status === 'started' ? ' and reconnects' : ''}.`, '',
    `<div class="progress"><div class="progress-bar" id="progressBar" style="width:${percent}%"></div></div>`);
}

function drawError() {
  dialogFrame('', sheetData.message || '', '<button class="primary" id="dialogOK">OK</button>');
  bindClose();
  $('dialogOK').onclick = () => closeSheet();
}

const SHEETS = {
  picker: drawPicker,
  about: drawAbout,
  inbox: drawInbox,
  usage: drawUsage,
  support: drawSupport,
  apps: drawApps,
  autoConnect: drawAutoConnect,
  logout: drawLogout,
  outOfPlan: drawOutOfPlan,
  devicesFull: drawDevicesFull,
  updating: drawUpdating,
  error: drawError,
};

start().catch((e) => console.error(e));
