// The gateway console's page: reads /api/state with the token once a second
// and draws it; the two forms POST to the API with the token, which stays
// in this tab only. Every time is the browser's local time (the header
// names its offset). A form's outcome is said only once the server answered.
'use strict';

const $ = (id) => document.getElementById(id);
let behaviourFilled = false;

const two = (n) => String(n).padStart(2, '0');
const clock = (date) => two(date.getHours()) + ':' + two(date.getMinutes()) + ':' + two(date.getSeconds());
function zoneText() {
  const offset = -new Date().getTimezoneOffset();
  const sign = offset < 0 ? '-' : '+';
  return 'times are local, UTC' + sign + two(Math.floor(Math.abs(offset) / 60)) + ':' + two(Math.abs(offset) % 60);
}
const token = () => $('token').value.trim();

// What each counter counts, as the tooltip of its name.
const COUNTERS = [
  ['logins', 'logins', 'SP links logged in'],
  ['refused logins', 'refusals', 'logins refused (unknown SP, wrong secret, link limit)'],
  ['logouts', 'logouts', 'links that logged out or closed'],
  ['submits', 'submits', 'CMPP_SUBMITs received'],
  ['delivers', 'delivers', 'CMPP_DELIVERs written to SPs: MO messages and status reports'],
  ['failures', 'failures', 'refused logins plus CMPP_DELIVERs that could not be written'],
  ['rate-limited (Result 8)', 'rate_limited', 'submits refused by the Rate setting'],
  ['failed submits', 'failed', 'submits refused by the Fail setting, by Result'],
  ['unanswered', 'unanswered', 'submits left unanswered by the No answer setting'],
  ['dropped links', 'dropped_links', 'links closed by the Drop setting'],
  ['reports by state', 'reports', 'status reports sent, by state'],
  ['reports pending', 'pending', 'accepted messages whose report is still to be sent'],
];

function cell(row, text, number) {
  const td = row.insertCell();
  td.textContent = String(text);
  if (number) td.className = 'number';
}

function drawLinks(links) {
  const body = $('links').tBodies[0];
  body.replaceChildren();
  if (links.length === 0) {
    const row = body.insertRow();
    row.className = 'empty';
    const td = row.insertCell();
    td.colSpan = 8;
    td.textContent = 'none';
    return;
  }
  for (const l of links) {
    const row = body.insertRow();
    cell(row, l.sp);
    cell(row, l.service_code);
    cell(row, l.port, true);
    cell(row, l.mode);
    cell(row, l.peer);
    cell(row, clock(new Date(l.since_ms)));
    cell(row, l.packets_in, true);
    cell(row, l.packets_out, true);
  }
}

function drawCounters(c) {
  const list = $('counters');
  list.replaceChildren();
  const breakdown = (map, prefix) => Object.entries(map).map(([k, v]) => prefix + k + ': ' + v).join(', ');
  const value = (key) => {
    if (key === 'failed') return breakdown(c.failed, 'Result ') || '0';
    if (key === 'reports') return breakdown(c.reports, '') || '0';
    return c[key];
  };
  for (const [name, key, meaning] of COUNTERS) {
    const dt = document.createElement('dt');
    dt.textContent = name;
    dt.title = meaning;
    const dd = document.createElement('dd');
    dd.textContent = String(value(key));
    dd.title = meaning;
    list.append(dt, dd);
  }
}

function fillBehaviour(b) {
  $('rate').value = b.rate;
  $('fail').value = b.fail.join(', ');
  $('no_answer').value = b.no_answer;
  $('report_delay').value = b.report_delay;
  $('report_stat').value = b.report_stat.join(', ');
  $('drop_after').value = b.drop_after;
  behaviourFilled = true;
}

function drawSps(sps) {
  const select = $('mo-sp');
  const chosen = select.value;
  select.replaceChildren();
  for (const s of sps) {
    const option = document.createElement('option');
    option.value = s.service_code;
    option.textContent = s.sp + ' (' + s.service_code + ')' + (s.logged_in ? '' : ', not logged in');
    select.append(option);
  }
  if (chosen && sps.some((s) => s.service_code === chosen)) select.value = chosen;
}

function drawEvents(events) {
  const list = $('events');
  list.replaceChildren();
  for (let i = events.length - 1; i >= 0; --i) {
    const item = document.createElement('li');
    item.value = events[i].n;
    item.textContent = clock(new Date(events[i].at)) + '  ' + events[i].text;
    list.append(item);
  }
}

async function refresh() {
  $('zone').textContent = zoneText();
  if (!token()) {
    $('refreshed').textContent = 'enter the token printed at the start';
    return;
  }
  try {
    const response = await fetch('/api/state', {
      cache: 'no-store', headers: { Authorization: 'Bearer ' + token() },
    });
    if (response.status === 401) throw new Error('the gateway refused that token');
    if (!response.ok) throw new Error('HTTP ' + response.status);
    const state = await response.json();
    $('ports').textContent = 'port ' + state.gateway.port + (state.gateway.mo_port ? ', MO port ' + state.gateway.mo_port : '');
    drawLinks(state.links);
    drawCounters(state.counters);
    drawSps(state.sps);
    drawEvents(state.events);
    if (!behaviourFilled) fillBehaviour(state.behaviour);
    $('refreshed').textContent = 'updated ' + clock(new Date());
    document.body.dataset.refreshed = String(Number(document.body.dataset.refreshed || 0) + 1);
  } catch (error) {
    $('refreshed').textContent = 'cannot reach the gateway: ' + error.message;
  }
}

// One request of a form at a time: its button waits for the answer.
async function post(path, body, status, button) {
  const out = $(status);
  out.className = '';
  out.textContent = 'sending…';
  $(button).disabled = true;
  try {
    const response = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Authorization': 'Bearer ' + token() },
      body: JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(answer.error || 'HTTP ' + response.status);
    out.className = 'done';
    return answer;
  } catch (error) {
    out.className = 'error';
    out.textContent = error.message;
    return null;
  } finally {
    $(button).disabled = false;
  }
}

const list = (text) => text.split(/[\s,]+/).filter((item) => item.length > 0);
const whole = (text) => (text.trim() === '' ? 0 : Number(text));

// Says why nothing was sent.
function refuse(status, text, field) {
  $(status).className = 'error';
  $(status).textContent = text;
  $(field).focus();
}

// A change since the last outcome makes that outcome old news.
for (const [form, status] of [['behaviour-form', 'behaviour-status'], ['mo-form', 'mo-status']]) {
  $(form).addEventListener('input', () => {
    $(status).className = '';
    $(status).textContent = '';
  });
}

$('behaviour-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const wholeFields = [['rate', 'Rate'], ['report_delay', 'Report delay'], ['drop_after', 'Drop links after']];
  for (const [id, name] of wholeFields) {
    const text = $(id).value.trim();
    if (id === 'rate' && text === '') {
      refuse('behaviour-status', 'Rate: enter a number of submits per second (0 means no limit)', id);
      return;
    }
    if (text !== '' && !/^\d+$/.test(text)) {
      refuse('behaviour-status', name + ': enter a whole number, 0 or more', id);
      return;
    }
  }
  const answer = await post('/api/behaviour', {
    rate: whole($('rate').value),
    fail: list($('fail').value),
    no_answer: $('no_answer').value.trim() || '0',
    report_delay: whole($('report_delay').value),
    report_stat: list($('report_stat').value),
    drop_after: whole($('drop_after').value),
  }, 'behaviour-status', 'behaviour-apply');
  if (answer) {
    fillBehaviour(answer);
    $('behaviour-status').textContent = 'applied to the next submits';
  }
});

$('mo-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  if (!/^\d{5,21}$/.test($('mo-from').value.trim())) {
    refuse('mo-status', 'From: enter a terminal number of 5 to 21 digits', 'mo-from');
    return;
  }
  const answer = await post('/api/mo', {
    service_code: $('mo-sp').value,
    from: $('mo-from').value.trim(),
    text: $('mo-text').value,
  }, 'mo-status', 'mo-send');
  if (answer) $('mo-status').textContent = 'sent';
  refresh();
});

// The start line's link carries the token after '#token=' (never sent to
// the server); it moves into this tab's storage and out of the address bar.
if (location.hash.startsWith('#token=')) {
  sessionStorage.setItem('kestrix-console-token', decodeURIComponent(location.hash.slice(7)));
  history.replaceState(null, '', location.pathname);
}
$('token').value = sessionStorage.getItem('kestrix-console-token') || '';
$('token').addEventListener('change', () => {
  sessionStorage.setItem('kestrix-console-token', token());
  refresh();
});

refresh();
setInterval(refresh, 1000);
