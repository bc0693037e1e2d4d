// The household page: the service's figures live from /events, the usage history from /history,
// each device's use from /devices (and its rates from the devices event), its name set through
// POST /devices/name.
// Every figure is written into its element's data-value as the service sent it, so scripts can
// read the page; the text beside it is for people, in the browser's own number and date formats.
'use strict';

(function () {
  const KB = 1024, MB = 1048576, GB = 1073741824;
  const STALE_AFTER_MS = 5000;        // the service ticks every second
  const CHART_SPAN_MS = 5 * 60 * 1000; // the speed chart's last five minutes
  const CHART_MAX_POINTS = 3000;       // bounds the chart whatever the event rate
  const MAX_ALERTS = 50;

  const decimal = new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 });
  const whole = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });
  const dateTime = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  const clock = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });

  const $ = (id) => document.getElementById(id);
  const main = $('main');
  const connection = $('connection');
  const connectionText = $('connection-text');
  const fields = Array.from(document.querySelectorAll('[data-field]'));

  function bytesText(v) {
    const a = Math.abs(v);
    if (a < KB) return whole.format(v) + ' B';
    if (a < MB) return decimal.format(v / KB) + ' KB';
    if (a < GB) return decimal.format(v / MB) + ' MB';
    return decimal.format(v / GB) + ' GB';
  }

  // As the monitor window writes times: hours, minutes and seconds.
  function durationText(s) {
    const sign = s < 0 ? '-' : '';
    s = Math.abs(Math.trunc(s));
    const two = (n) => String(n).padStart(2, '0');
    return sign + two(Math.floor(s / 3600)) + ':' + two(Math.floor(s / 60) % 60) + ':' + two(s % 60);
  }

  function shownText(unit, v) {
    if (v === null || v === undefined) return '–';
    switch (unit) {
      case 'bytes': return bytesText(v);
      case 'speed': return bytesText(v) + '/s';
      case 'duration': return durationText(v);
      case 'count': return whole.format(v);
      case 'flag': return v ? 'yes' : 'no';
      case 'percent': return whole.format(v) + ' %';
      case 'date': return dateTime.format(new Date(v));
      case 'time': return clock.format(new Date(v));
      default: return String(v);
    }
  }

  // A limit already passed (/status has null for the bytes to it) reads "now", as in the
  // monitor window, and its time counts to the limit's end.
  function passedText(unit, v) {
    if (unit !== 'duration' || v === null || v === undefined) return 'now';
    return 'now (ends in ' + durationText(v) + ')';
  }

  function lookup(status, path) {
    let v = status;
    for (const key of path.split('.')) {
      if (v === null || typeof v !== 'object' || !(key in v)) return undefined;
      v = v[key];
    }
    return v;
  }

  // ---- the connection --------------------------------------------------------------------
  let source = null;
  let lastHeard = 0;
  let retryMs = 2000;
  let retryTimer = null;
  let stale = false;
  let everLive = false;

  // The JSON of an answer, or null when it holds none (an error page of a proxy, a cut answer).
  async function jsonOf(answer) {
    try {
      return await answer.json();
    } catch (e) {
      return null;
    }
  }

  function setConnection(state, text) {
    connection.dataset.state = state;
    if (connectionText.textContent !== text) connectionText.textContent = text;
  }

  function markStale(reason) {
    stale = true;
    main.classList.add('stale');
    setConnection('stale', 'Stale: ' + reason + '. Reconnecting…');
  }

  function closeSource() {
    if (source) {
      source.close();
      source = null;
    }
  }

  function retryLater() {
    clearTimeout(retryTimer);
    retryTimer = setTimeout(connect, retryMs);
    retryMs = Math.min(retryMs * 2, 30000);
  }

  // Why the stream could not be opened: the answer of /status tells a missing token from a
  // service without figures or one that is away.
  async function diagnose() {
    let answer;
    try {
      answer = await fetch('/status', { cache: 'no-store', credentials: 'same-origin' });
    } catch (e) {
      markStale('the service cannot be reached');
      retryLater();
      return;
    }
    if (answer.status === 401) {
      askToken();
      return;
    }
    if (answer.status === 503) markStale('the service has no figures yet');
    else if (answer.ok) markStale('the event stream was refused');
    else markStale('the service answered ' + answer.status);
    retryLater();
  }

  function connect() {
    clearTimeout(retryTimer);
    closeSource();
    if (!everLive) setConnection('connecting', 'Connecting…');
    lastHeard = Date.now();
    const s = new EventSource('/events');
    source = s;
    s.addEventListener('status', (e) => {
      if (s !== source) return;
      let status;
      try {
        status = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      // A new stream starts with the newest tick the service has: when that is the tick already
      // shown, the service has not ticked since, and the figures stay stale.
      if (latest && status.time === latest.time) return;
      lastHeard = Date.now();
      retryMs = 2000;
      onStatus(status);
    });
    s.addEventListener('devices', (e) => {
      if (s !== source) return;
      lastHeard = Date.now();
      try {
        onDevices(JSON.parse(e.data));
      } catch (err) {
        /* an update that is not JSON is not shown */
      }
    });
    s.addEventListener('alert', (e) => {
      if (s !== source) return;
      lastHeard = Date.now();
      try {
        onAlert(JSON.parse(e.data));
      } catch (err) {
        /* an alert that is not JSON is not shown */
      }
    });
    s.onopen = () => {
      if (s === source) lastHeard = Date.now();
    };
    s.onerror = () => {
      if (s !== source) return;
      if (s.readyState === EventSource.CLOSED) {
        closeSource();
        diagnose();
      } else {
        // The browser reconnects by itself (the service asks for 2 s).
        markStale('the connection to the service broke');
      }
    };
  }

  // A stream that stays open but brings nothing (a service that hangs, a network that drops
  // packets without a word) is stale too, and is opened anew.
  setInterval(() => {
    if (!source || Date.now() - lastHeard <= STALE_AFTER_MS) return;
    markStale('no figures for ' + Math.round((Date.now() - lastHeard) / 1000) + ' s');
    closeSource();
    retryLater();
  }, 1000);

  // ---- the token -------------------------------------------------------------------------
  const tokenPage = $('token-page');
  const tokenInput = $('token-input');
  const tokenError = $('token-error');

  function askToken() {
    closeSource();
    clearTimeout(retryTimer);
    setConnection('token', 'This service needs its access token.');
    main.hidden = true;
    tokenPage.hidden = false;
    tokenInput.focus();
  }

  $('token-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    tokenError.textContent = '';
    let answer;
    try {
      answer = await fetch('/session', {
        method: 'POST',
        cache: 'no-store',
        credentials: 'same-origin',
        headers: { Authorization: 'Bearer ' + tokenInput.value.trim() },
      });
    } catch (err) {
      tokenError.textContent = err instanceof TypeError && tokenInput.value && !/^[\x20-\x7e]*$/.test(tokenInput.value)
        ? 'A token is made of plain letters, digits and signs.'
        : 'The service cannot be reached.';
      return;
    }
    if (answer.status === 204) {
      tokenInput.value = '';
      tokenPage.hidden = true;
      main.hidden = false;
      retryMs = 2000;
      connect();
    } else if (answer.status === 401) {
      tokenError.textContent = 'That is not the service\'s access token.';
      tokenInput.select();
    } else {
      tokenError.textContent = 'The service answered ' + answer.status + '.';
    }
  });

  // ---- the figures -----------------------------------------------------------------------
  const levelBar = $('level-bar');
  const levelFill = $('level-fill');
  const levelPercent = $('level-percent');
  const restriction = $('restriction');
  const allowanceCard = $('allowance');
  const bucketCard = $('bucket');
  const freeHours = $('free-hours');
  const cycleOption = document.querySelector('#history-by option[value="cycle"]');
  let pending = null;
  let frameAsked = false;
  let latest = null;

  function onStatus(status) {
    latest = status;
    addSpeedPoint(status);
    pending = status;
    if (!frameAsked) {
      frameAsked = true;
      // One drawing per frame however fast the events come.
      requestAnimationFrame(render);
    }
  }

  function render() {
    frameAsked = false;
    const status = pending;
    pending = null;
    if (!status) return;
    if (stale || !everLive) {
      stale = false;
      main.classList.remove('stale');
      setConnection('live', 'Live');
    }
    const firstTime = !everLive;
    everLive = true;

    const allowance = status.plan === 'allowance' && status.allowance;
    allowanceCard.hidden = !allowance;
    bucketCard.hidden = !!allowance;
    cycleOption.hidden = !allowance;
    // The bar's percentage is the plan's own: the bucket's level or the allowance's share left.
    levelPercent.dataset.field = allowance ? 'allowance.level_percent' : 'level_percent';

    for (const el of fields) {
      const path = el.dataset.field;
      const v = lookup(status, path);
      const raw = v === null || v === undefined ? '' : String(v);
      if (el.dataset.value !== raw) el.dataset.value = raw;
      let text;
      if (el === levelPercent) text = v === undefined ? '–' : whole.format(v) + ' %';
      else if (el === restriction) text = v === undefined ? '–' : v;
      else if (el.dataset.passed && lookup(status, el.dataset.passed) === null) text = passedText(el.dataset.unit, v);
      else text = shownText(el.dataset.unit, v);
      if (el.textContent !== text) el.textContent = text;
    }

    // The bar and its colour: the bucket's restriction, or a used-up allowance.
    const percent = allowance ? status.allowance.level_percent : status.level_percent;
    let state = status.restriction || 'none';
    if (allowance && status.allowance.slowed) state = 'Slowed';
    const clamped = Math.max(0, Math.min(100, Number(percent) || 0));
    levelFill.style.width = clamped + '%';
    levelBar.setAttribute('aria-valuenow', String(Math.round(clamped)));
    levelBar.setAttribute('aria-valuetext', whole.format(clamped) + ' % left, restrictions: ' + state);
    levelBar.dataset.restriction = state;
    restriction.dataset.restriction = state;
    if (allowance && status.allowance.slowed) restriction.textContent = 'Slowed';
    freeHours.hidden = !(allowance && status.allowance.free_hours);

    drawSpeedChart();
    if (firstTime) {
      // For the page's benchmark: when the first figures stood on the screen.
      performance.mark('tarnwick-first-figures');
      loadHistory();
      loadDevices();
    }
  }

  // ---- alerts ----------------------------------------------------------------------------
  const alertList = $('alerts');
  function onAlert(a) {
    $('no-alerts').hidden = true;
    const li = document.createElement('li');
    if (a.urgency === 'critical') li.className = 'critical';
    const title = document.createElement('strong');
    title.textContent = a.title || a.kind || 'Alert';
    li.append(title);
    if (a.body) li.append(' ' + a.body);
    const when = document.createElement('time');
    const t = a.time ? new Date(a.time) : new Date();
    if (!isNaN(t)) {
      when.dateTime = t.toISOString();
      when.textContent = clock.format(t);
      li.append(when);
    }
    alertList.prepend(li);
    while (alertList.children.length > MAX_ALERTS) alertList.lastElementChild.remove();
  }

  // ---- charts ----------------------------------------------------------------------------
  const dark = window.matchMedia('(prefers-color-scheme: dark)');
  function palette() {
    return dark.matches
      ? { down: '#5fd16f', up: '#ff7b7b', text: '#e8ebef', grid: '#38414c' }
      : { down: '#1e7b34', up: '#c62828', text: '#16191d', grid: '#d5dbe2' };
  }

  const haveCharts = typeof window.Chart === 'function';
  const downPoints = [];
  const upPoints = [];
  let speedChart = null;
  let historyChart = null;

  function addSpeedPoint(status) {
    const x = Date.parse(status.time);
    if (isNaN(x)) return;
    const last = downPoints.length ? downPoints[downPoints.length - 1].x : -Infinity;
    if (x < last) {
      // The service's clock went back (a restart, a replay): the chart starts again.
      downPoints.length = 0;
      upPoints.length = 0;
    }
    downPoints.push({ x, y: Number(status.download_speed_instant) || 0 });
    upPoints.push({ x, y: Number(status.upload_speed_instant) || 0 });
    while (downPoints.length > CHART_MAX_POINTS || (downPoints.length && downPoints[0].x < x - CHART_SPAN_MS)) {
      downPoints.shift();
      upPoints.shift();
    }
  }

  function axisColours(p) {
    return { ticks: { color: p.text }, grid: { color: p.grid } };
  }

  function makeSpeedChart() {
    const p = palette();
    return new window.Chart($('speed-chart'), {
      type: 'line',
      data: {
        datasets: [
          { label: 'Download', data: downPoints, borderColor: p.down, backgroundColor: p.down, borderWidth: 2, pointRadius: 0 },
          { label: 'Upload', data: upPoints, borderColor: p.up, backgroundColor: p.up, borderWidth: 2, pointRadius: 0 },
        ],
      },
      options: {
        animation: false,
        parsing: false,
        normalized: true,
        responsive: true,
        maintainAspectRatio: false,
        interaction: { mode: 'nearest', axis: 'x', intersect: false },
        scales: {
          x: { type: 'linear', ...axisColours(p), ticks: { color: p.text, maxTicksLimit: 5, callback: (v) => clock.format(new Date(v)) } },
          y: { beginAtZero: true, ...axisColours(p), ticks: { color: p.text, callback: (v) => bytesText(v) + '/s' } },
        },
        plugins: {
          legend: { labels: { color: p.text } },
          tooltip: { callbacks: { title: (items) => items.length ? clock.format(new Date(items[0].parsed.x)) : '',
                                  label: (item) => item.dataset.label + ': ' + bytesText(item.parsed.y) + '/s' } },
        },
      },
    });
  }

  function drawSpeedChart() {
    if (!haveCharts) return;
    if (!speedChart) speedChart = makeSpeedChart();
    else speedChart.update('none');
  }

  // ---- history ---------------------------------------------------------------------------
  const historyBy = $('history-by');
  const historyDate = $('history-date');
  const historyNote = $('history-note');
  const historyBody = document.querySelector('#history-table tbody');

  function isoDay(d) {
    return d.getUTCFullYear() + '-' + String(d.getUTCMonth() + 1).padStart(2, '0') + '-' + String(d.getUTCDate()).padStart(2, '0');
  }
  function dayOf(text) {
    const [y, m, d] = text.split('-').map(Number);
    return new Date(Date.UTC(y, m - 1, d));
  }
  function addDays(text, n) {
    const d = dayOf(text);
    d.setUTCDate(d.getUTCDate() + n);
    return isoDay(d);
  }
  function today() {
    const d = new Date();
    return isoDay(new Date(Date.UTC(d.getFullYear(), d.getMonth(), d.getDate())));
  }

  const weekday = new Intl.DateTimeFormat(undefined, { weekday: 'short', day: 'numeric', timeZone: 'UTC' });
  const monthName = new Intl.DateTimeFormat(undefined, { month: 'short', timeZone: 'UTC' });

  // The periods of the chosen span, each with the key /history gives its row ("start").
  function historyQuery() {
    const end = historyDate.value || today();
    const slots = [];
    switch (historyBy.value) {
      case 'week': {
        for (let i = -6; i <= 0; ++i) {
          const day = addDays(end, i);
          slots.push({ key: day, label: weekday.format(dayOf(day)) });
        }
        return { params: { by: 'day', from: addDays(end, -6), to: end }, slots };
      }
      case 'cycle': {
        const a = latest && latest.allowance;
        if (!a) break;
        const from = String(a.cycle_start).slice(0, 10);
        const to = addDays(String(a.cycle_end).slice(0, 10), -1);
        for (let day = from; day <= to; day = addDays(day, 1)) slots.push({ key: day, label: weekday.format(dayOf(day)) });
        return { params: { by: 'day', from, to }, slots };
      }
      case 'year': {
        const year = end.slice(0, 4);
        for (let m = 1; m <= 12; ++m) {
          const key = year + '-' + String(m).padStart(2, '0');
          slots.push({ key, label: monthName.format(dayOf(key + '-01')) });
        }
        return { params: { by: 'month', from: year + '-01-01', to: year + '-12-31' }, slots };
      }
      default:
        break;
    }
    for (let h = 0; h < 24; ++h) {
      const hh = String(h).padStart(2, '0');
      slots.push({ key: end + ' ' + hh + ':00', label: hh + ':00' });
    }
    return { params: { by: 'hour', from: end, to: end }, slots };
  }

  async function loadHistory() {
    if (!historyDate.value) historyDate.value = today();
    const q = historyQuery();
    let answer;
    try {
      answer = await fetch('/history?' + new URLSearchParams(q.params), { cache: 'no-store', credentials: 'same-origin' });
    } catch (e) {
      historyNote.textContent = 'The history could not be fetched.';
      return;
    }
    if (answer.status === 404) {
      historyNote.textContent = 'This service keeps no history yet.';
      showHistory(q.slots, new Map());
      return;
    }
    if (answer.status === 401) {
      askToken();
      return;
    }
    const body = await jsonOf(answer);
    if (!answer.ok || !body || !Array.isArray(body.rows)) {
      historyNote.textContent = (body && body.error) || ('The service answered ' + answer.status + '.');
      return;
    }
    const rows = new Map(body.rows.map((r) => [r.start, r]));
    const total = body.total || {};
    historyNote.textContent = 'Downloaded ' + bytesText(Number(total.down) || 0) + ', uploaded ' + bytesText(Number(total.up) || 0) + '.';
    showHistory(q.slots, rows);
  }

  function showHistory(slots, rows) {
    const down = slots.map((s) => (rows.has(s.key) ? Number(rows.get(s.key).down) : 0));
    const up = slots.map((s) => (rows.has(s.key) ? Number(rows.get(s.key).up) : 0));
    historyBody.replaceChildren(...slots.map((s, i) => {
      const tr = document.createElement('tr');
      const th = document.createElement('th');
      th.scope = 'row';
      th.textContent = s.key;
      const d = document.createElement('td');
      d.textContent = bytesText(down[i]);
      d.dataset.value = String(down[i]);
      const u = document.createElement('td');
      u.textContent = bytesText(up[i]);
      u.dataset.value = String(up[i]);
      tr.append(th, d, u);
      return tr;
    }));
    if (!haveCharts) return;
    const p = palette();
    const labels = slots.map((s) => s.label);
    const toMb = (v) => v / MB;
    if (historyChart) {
      historyChart.data.labels = labels;
      historyChart.data.datasets[0].data = down.map(toMb);
      historyChart.data.datasets[1].data = up.map(toMb);
      historyChart.update('none');
      return;
    }
    historyChart = new window.Chart($('history-chart'), {
      type: 'bar',
      data: {
        labels,
        datasets: [
          { label: 'Download (MB)', data: down.map(toMb), backgroundColor: p.down },
          { label: 'Upload (MB)', data: up.map(toMb), backgroundColor: p.up },
        ],
      },
      options: {
        animation: false,
        responsive: true,
        maintainAspectRatio: false,
        scales: {
          x: { ...axisColours(p) },
          y: { beginAtZero: true, ...axisColours(p), ticks: { color: p.text, callback: (v) => decimal.format(v) } },
        },
        plugins: {
          legend: { labels: { color: p.text } },
          tooltip: { callbacks: { label: (item) => item.dataset.label.replace(' (MB)', '') + ': ' + bytesText(item.parsed.y * MB) } },
        },
      },
    });
  }

  // ---- devices ---------------------------------------------------------------------------
  const devicesSection = $('devices');
  const devicesPeriod = $('devices-period');
  const devicesNote = $('devices-note');
  const deviceList = $('device-list');
  const DEVICES_REFRESH_MS = 60000;
  let deviceRows = [];         // the period's rows of /devices, the most used first
  let liveDevices = new Map(); // key -> the device in the newest devices event
  let devicesAsked = 0;        // the newest request: an older answer that comes late is dropped
  let editing = null;          // the key of the row whose name form is open

  // The key the devices event gives a device, from a row of /devices.
  function rowKey(d) {
    if (d.mac) return d.mac;
    if (Array.isArray(d.addresses) && d.addresses.length === 1) return d.addresses[0];
    return d.name === 'other devices' ? 'other' : String(d.name);
  }

  async function loadDevices() {
    const asked = ++devicesAsked;
    const to = today();
    const from = devicesPeriod.value === 'month' ? to.slice(0, 8) + '01' : to;
    let answer;
    try {
      answer = await fetch('/devices?' + new URLSearchParams({ from, to }), { cache: 'no-store', credentials: 'same-origin' });
    } catch (e) {
      if (asked === devicesAsked) devicesNote.textContent = 'The devices could not be fetched.';
      return;
    }
    if (asked !== devicesAsked) return;
    if (answer.status === 401) {
      askToken();
      return;
    }
    const body = await jsonOf(answer);
    if (asked !== devicesAsked) return;
    if (answer.status === 404) {
      deviceRows = [];
      devicesNote.textContent = 'This service keeps no history yet.';
      drawDevices();
      return;
    }
    if (!answer.ok || !body || !Array.isArray(body.devices)) {
      devicesNote.textContent = (body && body.error) || ('The service answered ' + answer.status + '.');
      return;
    }
    const row = (d, key, name, mac) => ({
      key, name, mac,
      down: Number(d.downloaded_bytes) || 0,
      up: Number(d.uploaded_bytes) || 0,
      share: Number(d.share) || 0,
    });
    deviceRows = body.devices.map((d) => row(d, rowKey(d), String(d.name), d.mac || null));
    const rest = body.unattributed || {};
    if ((Number(rest.counted_bytes) || 0) > 0) deviceRows.push(row(rest, 'unattributed', 'Unattributed', null));
    devicesNote.textContent = deviceRows.length ? '' : 'No device has used the plan in this period.';
    drawDevices();
  }

  function onDevices(update) {
    if (!update || !Array.isArray(update.devices)) return;
    liveDevices = new Map(update.devices.map((d) => [String(d.key), d]));
    devicesSection.dataset.live = 'true';
    drawDevices();
  }

  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  function deviceItem(key) {
    const li = document.createElement('li');
    li.className = 'device';
    li.dataset.key = key;
    li.innerHTML =
      '<div class="device-head"><strong class="device-name"></strong><span class="device-share"></span></div>' +
      '<div class="share-bar" aria-hidden="true"><div class="share-fill"></div></div>' +
      '<p class="device-figures"><span class="device-period"></span><span class="device-today"></span>' +
      '<span class="device-rate"></span></p>' +
      '<button class="secondary device-rename" type="button" hidden>Name…</button>' +
      '<form class="device-name-form" hidden><label></label><input type="text" maxlength="64" autocomplete="off" spellcheck="false">' +
      '<button type="submit">Save</button><button class="secondary device-cancel" type="button">Cancel</button>' +
      '<p class="error" role="alert"></p></form>';
    const button = li.querySelector('.device-rename');
    const form = li.querySelector('form');
    const input = form.querySelector('input');
    const error = form.querySelector('.error');
    const id = 'device-name-' + key.replace(/[^0-9a-z]/gi, '-');
    input.id = id;
    form.querySelector('label').htmlFor = id;
    const close = () => {
      form.hidden = true;
      button.hidden = false;
      editing = null;
      button.focus();
    };
    button.addEventListener('click', () => {
      editing = key;
      error.textContent = '';
      input.value = li.dataset.name || '';
      button.hidden = true;
      form.hidden = false;
      input.focus();
      input.select();
    });
    li.querySelector('.device-cancel').addEventListener('click', close);
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') close();
    });
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      error.textContent = '';
      let answer;
      try {
        answer = await fetch('/devices/name', {
          method: 'POST',
          cache: 'no-store',
          credentials: 'same-origin',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ mac: li.dataset.mac, name: input.value.trim() }),
        });
      } catch (err) {
        error.textContent = 'The service cannot be reached.';
        return;
      }
      if (answer.status === 204) {
        close();
        loadDevices();
        return;
      }
      if (answer.status === 401) {
        askToken();
        return;
      }
      const body = await jsonOf(answer);
      error.textContent = (body && body.error) || ('The service answered ' + answer.status + '.');
    });
    return li;
  }

  // The period's rows, then the devices only the live update knows; a row keeps its element (and
  // an open name form) from one drawing to the next.
  function drawDevices() {
    const rows = deviceRows.slice();
    const known = new Set(rows.map((r) => r.key));
    for (const [key, d] of liveDevices)
      if (!known.has(key)) rows.push({ key, name: String(d.name), mac: d.mac || null, down: null, up: null, share: 0 });
    const items = new Map(Array.from(deviceList.children).map((li) => [li.dataset.key, li]));
    const period = devicesPeriod.value === 'month' ? 'This month' : 'Today';
    const wanted = rows.map((r) => {
      const li = items.get(r.key) || deviceItem(r.key);
      items.delete(r.key);
      const live = liveDevices.get(r.key);
      // The period's answer comes after a name is given: its name wins over an update's.
      const name = r.down === null && live ? String(live.name) : r.name;
      li.dataset.name = name;
      li.dataset.mac = r.mac || '';
      li.dataset.down = r.down === null ? '' : String(r.down);
      li.dataset.up = r.up === null ? '' : String(r.up);
      setText(li.querySelector('.device-name'), name);
      const percent = Math.max(0, Math.min(100, r.share * 100));
      setText(li.querySelector('.device-share'), r.down === null ? '' : decimal.format(percent) + ' %');
      li.querySelector('.share-fill').style.width = percent + '%';
      setText(li.querySelector('.device-period'),
              r.down === null ? '' : period + ': ' + bytesText(r.down) + ' down, ' + bytesText(r.up) + ' up');
      const todayText = li.querySelector('.device-today');
      const rate = li.querySelector('.device-rate');
      if (live) {
        const down = Number(live.download_bytes_per_second) || 0;
        const up = Number(live.upload_bytes_per_second) || 0;
        rate.dataset.down = String(down);
        rate.dataset.up = String(up);
        setText(rate, 'Now: ' + bytesText(down) + '/s down, ' + bytesText(up) + '/s up');
        // Today's bytes from the update where the period shown is not today already.
        setText(todayText, devicesPeriod.value === 'today' && r.down !== null ? ''
          : 'Today: ' + bytesText(Number(live.downloaded_bytes_today) || 0) + ' down, ' +
            bytesText(Number(live.uploaded_bytes_today) || 0) + ' up');
      } else {
        delete rate.dataset.down;
        delete rate.dataset.up;
        setText(rate, '');
        setText(todayText, '');
      }
      const button = li.querySelector('.device-rename');
      if (editing !== r.key) button.hidden = !r.mac;
      button.setAttribute('aria-label', 'Name ' + name);
      setText(li.querySelector('label'), 'Name for ' + (r.mac || name) + ' (empty: back to the name found for it)');
      return li;
    });
    for (const [key, li] of items) {
      if (editing === key) editing = null;
      li.remove();
    }
    // Moved only where the order changed, so a field being typed in is not taken from under the user.
    wanted.forEach((li, i) => {
      if (deviceList.children[i] !== li) deviceList.insertBefore(li, deviceList.children[i] || null);
    });
  }

  devicesPeriod.addEventListener('change', loadDevices);
  $('devices-form').addEventListener('submit', (e) => {
    e.preventDefault();
    loadDevices();
  });
  setInterval(() => {
    if (everLive && !document.hidden && editing === null) loadDevices();
  }, DEVICES_REFRESH_MS);

  $('history-form').addEventListener('submit', (e) => {
    e.preventDefault();
    loadHistory();
  });
  historyBy.addEventListener('change', loadHistory);

  // A change of light or dark mode redraws the charts in the new colours.
  dark.addEventListener('change', () => {
    if (speedChart) {
      speedChart.destroy();
      speedChart = null;
      drawSpeedChart();
    }
    if (historyChart) {
      historyChart.destroy();
      historyChart = null;
      loadHistory();
    }
  });

  // A hidden tab draws nothing; shown again, it draws the newest figures at once.
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && latest && !frameAsked) {
      pending = latest;
      frameAsked = true;
      requestAnimationFrame(render);
    }
  });

  historyDate.value = today();
  connect();
})();
