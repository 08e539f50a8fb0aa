// The gateway console's page: reads /api/state once a second and draws it;
// the two forms POST to the API with the token, which stays in this tab only.
'use strict';

const $ = (id) => document.getElementById(id);
let behaviourFilled = false;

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
    cell(row, new Date(l.since_ms).toLocaleTimeString());
    cell(row, l.packets_in, true);
    cell(row, l.packets_out, true);
  }
}

function drawCounters(c) {
  const list = $('counters');
  list.replaceChildren();
  const breakdown = (map, prefix) => Object.entries(map).map(([k, v]) => prefix + k + ': ' + v).join(', ');
  const rows = [
    ['logins', c.logins], ['refused logins', c.refusals], ['logouts', c.logouts], ['submits', c.submits],
    ['delivers', c.delivers], ['failures', c.failures], ['rate-limited (Result 8)', c.rate_limited],
    ['failed', breakdown(c.failed, 'Result ') || '0'], ['unanswered', c.unanswered],
    ['dropped links', c.dropped_links], ['reports by state', breakdown(c.reports, '') || '0'],
    ['reports pending', c.pending],
  ];
  for (const [name, value] of rows) {
    const dt = document.createElement('dt');
    dt.textContent = name;
    const dd = document.createElement('dd');
    dd.textContent = String(value);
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
    item.textContent = events[i].at.slice(11, 19) + '  ' + events[i].text;
    list.append(item);
  }
}

async function refresh() {
  try {
    const response = await fetch('/api/state', { cache: 'no-store' });
    if (!response.ok) throw new Error('HTTP ' + response.status);
    const state = await response.json();
    $('ports').textContent = 'port ' + state.gateway.port + (state.gateway.mo_port ? ', MO port ' + state.gateway.mo_port : '');
    drawLinks(state.links);
    drawCounters(state.counters);
    drawSps(state.sps);
    drawEvents(state.events);
    if (!behaviourFilled) fillBehaviour(state.behaviour);
    $('refreshed').textContent = 'updated ' + new Date().toLocaleTimeString();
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
      headers: { 'Content-Type': 'application/json', 'Authorization': 'Bearer ' + $('token').value.trim() },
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

$('behaviour-form').addEventListener('submit', async (event) => {
  event.preventDefault();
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
  const answer = await post('/api/mo', {
    service_code: $('mo-sp').value,
    from: $('mo-from').value.trim(),
    text: $('mo-text').value,
  }, 'mo-status', 'mo-send');
  if (answer) $('mo-status').textContent = 'delivered';
  refresh();
});

// The start line's link carries the token after '#token=' (never sent to
// the server); it moves into this tab's storage and out of the address bar.
if (location.hash.startsWith('#token=')) {
  sessionStorage.setItem('kestrix-console-token', decodeURIComponent(location.hash.slice(7)));
  history.replaceState(null, '', location.pathname);
}
$('token').value = sessionStorage.getItem('kestrix-console-token') || '';
$('token').addEventListener('change', () => sessionStorage.setItem('kestrix-console-token', $('token').value.trim()));

refresh();
setInterval(refresh, 1000);
