// Drives the shell from inside the page and reports what it saw through App.Report.
import * as generated from './bindings/App.js';

const App = window.go.main.App;
const settle = (p) => p.then((ok) => ({ok}), (err) => ({err}));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));

async function calls() {
  const r = {};
  r.add = await settle(App.Add(2, 40));
  r.generated = await settle(generated.Add(1, 2));
  r.fail = await settle(App.Fail('the tunnel did not start'));
  r.tooFew = await settle(App.Add(1));
  r.tooMany = await settle(App.Add(1, 2, 3));
  r.kind = await settle(App.Add('1', 2));
  r.fraction = await settle(App.Add(1.5, 2));
  r.greet = await settle(App.Greet('Ann', true));
  r.greetQuiet = await settle(App.Greet('Bo', false));
  r.greetFail = await settle(App.Greet('', false));
  r.echo = await settle(App.Echo({a: [1, '</script>\u2028', null, true]}));
  r.parallel = await Promise.all([App.Add(1, 1), App.Add(2, 2), App.Add(3, 3)]);
  const ticks = [];
  let text = null;
  let stop = null;
  const all = new Promise((resolve) => {
    stop = window.runtime.EventsOn('tick', (v) => ticks.push(v));
    window.runtime.EventsOn('tick-text', (v) => { text = v; resolve(); });
  });
  await App.Emit(200);
  await all;
  stop();
  r.ticks = ticks;
  r.tickText = text;
  let seen = 0;
  const off = window.runtime.EventsOn('tick', () => seen++);
  off();
  await App.Emit(3);
  await sleep(200);
  r.afterOff = seen;
  r.early = window.early;
  r.answers = [await settle(App.Ask()), await settle(App.Ask()), await settle(App.Ask())];
  await App.Report('calls', r);
}

async function veto() {
  App.Quit();                      // the before-close hook keeps the window after 3 seconds
  const start = performance.now();
  await App.Add(1, 1);             // answered while the hook still waits
  await App.Report('during', {ms: Math.round(performance.now() - start)});
  await sleep(3500);
  await App.Report('alive', await App.Add(2, 3));
  App.Quit();                      // now the hook lets it close
}

async function navigate(outside) {
  const img = document.createElement('img');
  img.src = outside + 'img';
  document.body.appendChild(img);
  const frame = document.createElement('iframe');
  frame.src = outside + 'frame';
  document.body.appendChild(frame);
  const fetched = await settle(fetch(outside + 'fetch').then((x) => x.status));
  window.open(outside + 'window');
  location.href = outside + 'navigate';
  await sleep(1500);
  await App.Report('navigate', {href: location.href, fetched: 'err' in fetched});
}

async function nothreads() {
  const r = {};
  r.refused = await settle(App.Add(1, 2));  // the shell finds no thread for this call
  r.next = await settle(App.Add(2, 3));
  await App.Report('nothreads', r);
}

async function noclosethread() {
  await App.Quit();                // the before-close hook finds no thread: the window stays
  await sleep(500);
  await App.Report('alive', await App.Add(2, 3));
  App.Quit();                      // with a thread the hook runs and the window closes
}

async function screen() {
  await painted();
  document.getElementById('status').textContent = 'painted';
  await painted();
  await App.Report('painted', {ratio: window.devicePixelRatio, width: window.innerWidth});
}

(async () => {
  const cfg = await App.Config();
  if (cfg.mode === 'calls') await calls();
  else if (cfg.mode === 'veto') await veto();
  else if (cfg.mode === 'navigate') await navigate(cfg.outside);
  else if (cfg.mode === 'nothreads') await nothreads();
  else if (cfg.mode === 'noclosethread') await noclosethread();
  else await screen();
  await App.Report('done', true);
})();
