// The service's live page: asks for an API key (kept in this tab's
// sessionStorage only), reads GET /v1/stats with it once a second and draws
// the answer. Every text from the service goes in as text, never as markup.
// A request unanswered within 2 s (or failed) greys the whole page and
// says since when the service has not answered: nothing stale looks live.
'use strict';

const $ = (id) => document.getElementById(id);
const KEY = 'kestrix-service-key';
const STATE_NAMES = { logged_in: 'logged in', reconnecting: 'reconnecting', down: 'down' };
const QUEUE_ORDER = ['queued', 'sending', 'accepted', 'refused', 'failed'];
const REQUEST_TIMEOUT_MS = 2000;
const PERIOD_MS = 1000;
const ASK_TEXT = 'The page needs an API key; it is kept for this tab only.';
// The last answer of the service (or the page's load before the first).
let lastAnswer = new Date();
// What the key form says while it waits (a refusal stays said until the
// next key is tried); null: the plain request for a key.
let keyNote = null;

const clock = (date) => [date.getHours(), date.getMinutes(), date.getSeconds()]
  .map((n) => String(n).padStart(2, '0')).join(':');

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text === undefined || text === null ? '' : String(text);
  if (className) td.className = className;
  return td;
}

function rows(tableId, items, columns, draw) {
  const body = $(tableId).tBodies[0];
  body.replaceChildren();
  if (items.length === 0) {
    const row = body.insertRow();
    row.className = 'empty';
    const td = row.insertCell();
    td.colSpan = columns;
    td.textContent = 'none';
    return;
  }
  for (const item of items) draw(body.insertRow(), item);
}

function pairs(listId, entries) {
  const list = $(listId);
  list.replaceChildren();
  for (const [name, value] of entries) {
    const dt = document.createElement('dt');
    dt.textContent = name;
    const dd = document.createElement('dd');
    dd.textContent = String(value);
    list.append(dt, dd);
  }
}

const when = (iso) => (iso ? new Date(iso).toLocaleString() : '');

function drawChart(rates) {
  const svg = $('chart');
  const ns = 'http://www.w3.org/2000/svg';
  svg.replaceChildren();
  const series = [['submits', rates.submits || []], ['answers', rates.answers || []]];
  const top = Math.max(1, ...series.flatMap(([, values]) => values));
  const width = 600, height = 120, margin = 6;
  const axis = document.createElementNS(ns, 'line');
  axis.setAttribute('class', 'axis');
  axis.setAttribute('x1', '0');
  axis.setAttribute('x2', String(width));
  axis.setAttribute('y1', String(height - margin));
  axis.setAttribute('y2', String(height - margin));
  svg.append(axis);
  for (const [name, values] of series) {
    if (values.length === 0) continue;
    const step = values.length > 1 ? width / (values.length - 1) : 0;
    const points = values.map((v, i) => {
      const y = height - margin - (Number(v) / top) * (height - 2 * margin);
      return (i * step).toFixed(1) + ',' + y.toFixed(1);
    });
    const line = document.createElementNS(ns, 'polyline');
    line.setAttribute('class', name);
    line.setAttribute('points', points.join(' '));
    svg.append(line);
  }
  const last = (values) => (values.length ? values[values.length - 1] : 0);
  $('rate-now').textContent = 'now ' + last(series[0][1]) + ' and ' + last(series[1][1]) + ' a second, top ' + top;
}

function draw(stats) {
  $('node').textContent = stats.node ? 'node ' + stats.node : '';
  rows('links', stats.links, 8, (row, l) => {
    cell(row, l.account);
    cell(row, l.slot, 'number');
    cell(row, l.node);
    cell(row, STATE_NAMES[l.state] || l.state, l.state in STATE_NAMES ? l.state : '');
    cell(row, when(l.since));
    cell(row, l.window_in_use + ' of ' + l.window, 'number');
    // An error from before the link's last login is history, and said so.
    const at = l.last_error_at ? new Date(l.last_error_at) : null;
    const old = l.last_error && l.state === 'logged_in' && (!at || at <= new Date(l.since));
    const text = l.last_error ? (at ? when(l.last_error_at) + ': ' : '') + l.last_error : '';
    cell(row, old ? 'before the last login: ' + text : text, old ? 'old' : '');
    cell(row, l.version || '');
  });
  drawChart(stats.rates);
  rows('results', stats.results, 3, (row, r) => {
    cell(row, r.code, 'number');
    cell(row, r.meaning);
    cell(row, r.count, 'number');
  });
  const rank = (state) => (QUEUE_ORDER.includes(state) ? QUEUE_ORDER.indexOf(state) : QUEUE_ORDER.length);
  pairs('queue', Object.entries(stats.queue).sort(([a], [b]) => rank(a) - rank(b)));
  pairs('reports', [['waiting', stats.reports.waiting], ['unmatched', stats.reports.unmatched]]);
  rows('report-states', stats.reports.states || [], 3, (row, r) => {
    cell(row, r.stat);
    cell(row, r.meaning);
    cell(row, r.count, 'number');
  });
  const failure = stats.webhook.last_failure;
  if (stats.webhook.state === 'no webhook') pairs('webhook', [['state', 'no webhook']]);
  else pairs('webhook', [
    ['backlog', stats.webhook.backlog],
    ['last failure', failure ? when(failure.at) : 'none'],
    ['error', failure ? failure.error : ''],
  ]);
  rows('failed', stats.failed, 6, (row, f) => {
    cell(row, when(f.at));
    cell(row, f.id);
    cell(row, f.account);
    cell(row, (f.to || []).join(', '));
    cell(row, f.state);
    cell(row, f.meaning ? f.reason + ' (' + f.meaning + ')' : f.reason);
  });
}

function askForKey(text, isError) {
  $('key-form').hidden = false;
  $('key-status').textContent = text;
  $('key-status').className = isError ? 'error' : '';
}

function showStale(why) {
  document.body.classList.add('stale');
  $('stale').hidden = false;
  $('stale').textContent = 'no answer from the service since ' + clock(lastAnswer);
  $('stale').title = why;
}

function showLive() {
  lastAnswer = new Date();
  document.body.classList.remove('stale');
  $('stale').hidden = true;
}

async function refresh() {
  const key = sessionStorage.getItem(KEY);
  if (!key) {
    askForKey(...(keyNote || [ASK_TEXT, false]));
    return;
  }
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
  try {
    const response = await fetch('/v1/stats', {
      headers: { Authorization: 'Bearer ' + key }, cache: 'no-store', signal: abort.signal,
    });
    if (response.status === 401 || response.status === 403) {
      showLive();  // it answered
      sessionStorage.removeItem(KEY);
      $('stats').hidden = true;
      keyNote = ['The service refused that key.', true];
      askForKey(...keyNote);
      return;
    }
    if (!response.ok) throw new Error('HTTP ' + response.status);
    const stats = await response.json();
    showLive();
    draw(stats);
    $('stats').hidden = false;
    $('key-form').hidden = true;
    $('refreshed').textContent = 'updated ' + clock(lastAnswer);
    document.body.dataset.refreshed = String(Number(document.body.dataset.refreshed || 0) + 1);
  } catch (error) {
    showStale(abort.signal.aborted ? 'no answer within 2 s' : error.message);
  } finally {
    clearTimeout(timer);
  }
}

// One request at a time: the next one a second after the last has ended.
async function loop() {
  await refresh();
  document.body.dataset.ticks = String(Number(document.body.dataset.ticks || 0) + 1);
  setTimeout(loop, PERIOD_MS);
}

$('key-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const key = $('key').value.trim();
  $('key').value = '';
  keyNote = null;
  if (key) sessionStorage.setItem(KEY, key);
  refresh();
});

$('forget-key').addEventListener('click', () => {
  sessionStorage.removeItem(KEY);
  $('stats').hidden = true;
  keyNote = ['The key is forgotten.', false];
  askForKey(...keyNote);
});

loop();
