// Corvana main page: live transcript, run control, settings, editing, exports and dialogs.
//
// One script, one state. Handlers change the state and call the render helpers; row events update or
// insert that one row's element in place, so the feed is never rebuilt while the page lives (a clear is
// the only time it is emptied). Every text that comes from a row, an event or a reply goes into the page
// through textContent or .value, never as markup.
(() => {
  'use strict';

  // ---------------------------------------------------------------------------------------------
  // DOM handles

  const IDS = [
    'appShell', 'statusLed', 'statusText', 'elapsedTimer', 'miniBarBtn', 'qrShareBtn', 'themeBtn',
    'settingsBtn', 'quitBtn', 'setupControls', 'sourceSelect', 'langSelect', 'targetLangSelect',
    'modeSelect', 'domainSelect', 'liveStrip', 'liveSummary', 'liveLangSelect', 'liveTargetLangSelect',
    'micMeterWrap', 'micMeterFill', 'partnerMeterWrap', 'partnerMeterFill', 'privacyBadge', 'engineHint',
    'stage', 'swapPrimaryBtn', 'searchInput', 'fontSlider', 'fullscreenBtn', 'exitMiniBtn', 'fsStopBtn',
    'fsExitBtn', 'feed', 'emptyState', 'noSearchResults', 'transcriptList', 'partialRow', 'partialSource',
    'partialText', 'jumpLiveBtn', 'rowCount', 'lagWarn', 'audioCheckBtn', 'startBtn', 'stopBtn',
    'mapSpeakersBtn', 'createTranscriptBtn', 'exportMomBtn', 'exportTxtBtn', 'exportSrtBtn', 'exportVttBtn',
    'clearBtn', 'qrModal', 'closeQrBtn', 'enableQrBtn', 'disableQrBtn', 'qrCard', 'qrSvgBox', 'qrPinText',
    'qrExpiryText', 'qrUrlText', 'copyQrUrlBtn', 'qrFirewallHint', 'settingsModal', 'closeSettingsBtn',
    'perfSelect', 'micDeviceSelect', 'saveRecoveryCheck', 'apiKeyInput', 'geminiModelInput', 'rpmInput',
    'cloudConsentCheck', 'glossaryInput', 'createShortcutBtn', 'shortcutStatus', 'diagBox', 'copyDiagBtn',
    'speakerModal', 'closeSpeakerBtn', 'speakerRows', 'saveSpeakersBtn',
  ];
  const $ = {};
  for (const id of IDS) $[id] = document.getElementById(id);
  const viewButtons = Array.from(document.querySelectorAll('.view-segment button[data-view]'));

  // ---------------------------------------------------------------------------------------------
  // State

  const TOKEN = typeof window.CORVANA_SESSION_TOKEN === 'string' ? window.CORVANA_SESSION_TOKEN : '';
  let rows = [];                 // every row the page knows, sorted by start_ms, then seq
  const rowBySeq = new Map();    // seq -> the row object held in `rows`
  let gapCount = 0;              // rows with `gap`
  let running = false;
  let elapsedBaseMs = 0;
  let runningAnchorMs = 0;
  let following = true;
  let ws = null;
  let readyInfo = null;
  let startBusy = false;
  let tabCapture = null;
  let savePrefsTimer = null;
  let qrExpiryTimer = null;
  let fsCursorTimer = null;
  let scrollPending = false;
  // Where the page itself last scrolled the feed to (its bottom then). The scroll event of that move
  // may come a frame later, after more rows arrived: it must not count as the user scrolling up.
  let autoScrollTop = -1;
  // Bumped by every clear (ours or one announced by the server): a translation that started before it
  // must not write its row back into the new session.
  let sessionEpoch = 0;
  // Set when the user quits: the socket is not reopened and, once the quit call is out, no call is made.
  let quitting = false;
  let closed = false;
  // Set once the page reloads itself to take a restarted server's new token.
  let reloading = false;

  const SPEAKER_KEY = 'ql_corvana_speakers_v1';
  const DOMAIN_GLOSSARY = {
    design: [
      'chủ đầu tư = Client',
      'mặt bằng tầng điển hình = typical floor plan',
      'chiều cao thông thủy = clear height',
      'cao độ sàn hoàn thiện = finished floor level (FFL)',
      'cao độ sàn kết cấu = structural slab level (SSL)',
      'tổng diện tích sàn = gross floor area (GFA)',
      'phối hợp BIM = BIM coordination',
    ].join('\n'),
    construction: [
      'nhà thầu = Contractor',
      'nhà thầu cơ điện = MEP contractor',
      'điều hòa thông gió = HVAC',
      'điện nhẹ = ELV',
      'lỗ mở sàn = slab opening',
      'nghiệm thu = acceptance inspection',
      'biện pháp thi công = construction method statement',
    ].join('\n'),
    finance: [
      'dòng tiền thuần = net cash flow',
      'giá trị hiện tại ròng = net present value (NPV)',
      'tỷ suất hoàn vốn nội bộ = internal rate of return (IRR)',
      'chi phí đầu tư = CAPEX',
      'chi phí vận hành = OPEX',
    ].join('\n'),
    contracts: [
      'hồ sơ mời thầu = tender documents',
      'phạm vi công việc = scope of work',
      'phát sinh = variation order',
      'bàn giao = handover',
    ].join('\n'),
    general: [
      'cuộc họp = meeting',
      'xác nhận = confirm',
      'đề xuất = proposal',
    ].join('\n'),
  };
  const translators = {};        // "vi": vi -> en, "en": en -> vi
  let hasBrowserTranslator = false;
  let cloudCooldownUntil = 0;
  let cloudCallsThisMin = [];
  const geminiInFlight = new Set();
  let speakerMap = readSpeakerMap();

  const CLOUD_API_ORIGIN = 'https://generativelanguage.googleapis.com';
  const DEFAULT_CLOUD_MODEL = 'gemini-2.5-flash-lite';
  // A cloud call that has not answered by then is abandoned; the row keeps its offline translation.
  const CLOUD_TIMEOUT_MS = 20000;
  const GLOSSARY_LIMIT = 6000;
  const CLOUD_LANGUAGE_NAMES = {
    vi: 'Vietnamese', en: 'English', ja: 'Japanese', ko: 'Korean', zh: 'Chinese', it: 'Italian', es: 'Spanish',
  };
  const ROW_KEYS = [
    'seq', 'start_ms', 'end_ms', 'source', 'lang', 'raw', 'vi', 'en', 'target_lang', 'translated', 'status',
    'provider', 'model', 'stt_ms', 'review', 'gap', 'error',
  ];

  // ---------------------------------------------------------------------------------------------
  // Server calls

  // The one fetch wrapper: adds the session token, never caches, and turns a failed reply into an Error
  // whose message is the reply's JSON "error" text, else "HTTP {status}".
  async function api(path, options = {}) {
    if (closed) throw new Error('closed');
    const headers = Object.assign({}, options.headers || {}, { 'X-Corvana-Token': TOKEN });
    const res = await fetch(path, Object.assign({}, options, { headers, cache: 'no-store' }));
    if (!res.ok) {
      let text = '';
      let message = '';
      try {
        text = await res.text();
        const body = JSON.parse(text);
        if (body && typeof body.error === 'string') message = body.error;
      } catch (_) { /* not JSON */ }
      const err = new Error(message || 'HTTP ' + res.status);
      err.status = res.status;
      err.body = text;
      throw err;
    }
    const type = res.headers.get('content-type') || '';
    return type.includes('application/json') ? res.json() : res.text();
  }

  function postJson(path, body) {
    return api(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  }

  function post(path) {
    return api(path, { method: 'POST' });
  }

  function errorText(err) {
    return err && err.message ? err.message : String(err);
  }

  // ---------------------------------------------------------------------------------------------
  // Clock and status

  function pad2(n) {
    return n < 10 ? '0' + n : String(n);
  }

  function fmtClock(ms) {
    const s = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
    return pad2(Math.floor(s / 3600)) + ':' + pad2(Math.floor((s % 3600) / 60)) + ':' + pad2(s % 60);
  }

  function currentElapsedMs() {
    const live = running && runningAnchorMs ? Math.max(0, Date.now() - runningAnchorMs) : 0;
    return elapsedBaseMs + live;
  }

  function setStatus(text, state) {
    $.statusText.textContent = text;
    $.statusLed.className = 'status-led' + (state === 'live' ? ' live' : state === 'warn' ? ' warn' : '');
  }

  function nmtReady() {
    return !!(readyInfo && readyInfo.engines && readyInfo.engines.nmt_ready === true);
  }

  function updateLagDisplay() {
    const dropped = readyInfo && typeof readyInfo.dropped_seconds === 'number' ? readyInfo.dropped_seconds : 0;
    const rtf = readyInfo && typeof readyInfo.avg_rtf === 'number' ? readyInfo.avg_rtf : 0;
    const parts = [];
    if (dropped > 0) {
      parts.push('Thiếu ' + dropped.toFixed(1) + 's');
    } else if (gapCount > 0) {
      parts.push(gapCount + ' đoạn gián đoạn');
    }
    if (rtf > 0.85) parts.push('Máy xử lý chậm');
    $.lagWarn.textContent = parts.join(' · ');
    $.lagWarn.hidden = parts.length === 0;
  }

  // ---------------------------------------------------------------------------------------------
  // Transcript feed

  function searchQuery() {
    return $.searchInput.value.trim().toLowerCase();
  }

  function rowMatchesSearch(r, query = searchQuery()) {
    if (!query) return true;
    const hay = [r.raw, r.translated, r.vi, r.en, r.source].map(v => (v == null ? '' : String(v))).join(' ');
    return hay.toLowerCase().includes(query);
  }

  function refreshEmptySearchState() {
    const query = searchQuery();
    $.emptyState.hidden = rows.length > 0 || !$.partialRow.hidden;
    $.noSearchResults.hidden = !(query && rows.length > 0 && !rows.some(r => rowMatchesSearch(r, query)));
  }

  function compareRows(a, b) {
    return (a.start_ms - b.start_ms) || (a.seq - b.seq);
  }

  // Index of the first row that sorts after `row` (rows are unique by seq, so this is where it goes).
  function insertionIndex(row) {
    let lo = 0;
    let hi = rows.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (compareRows(rows[mid], row) <= 0) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  function textButton(className, text) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = className;
    button.textContent = text;
    return button;
  }

  const rowTemplate = (() => {
    const art = document.createElement('article');
    art.className = 'row-item';
    const meta = document.createElement('div');
    meta.className = 'row-meta';
    const metaText = document.createElement('span');
    metaText.className = 'meta-txt';
    meta.append(metaText, textButton('btn-ghost edit-row-btn', 'Sửa'));
    const src = document.createElement('div');
    src.className = 'row-primary line-source';
    const tr = document.createElement('div');
    tr.className = 'row-secondary line-translated';
    const warn = document.createElement('div');
    warn.className = 'row-warn';
    art.append(meta, src, tr, warn);
    return art;
  })();

  // Row elements sit in blocks of about CHUNK_ROWS inside the list: the browser skips the layout and
  // painting of blocks out of view, so a new row costs the same with 50 rows or 5,000 on the page.
  const CHUNK_ROWS = 100;

  function newChunk() {
    const chunk = document.createElement('div');
    chunk.className = 'row-chunk';
    return chunk;
  }

  function placeRowElement(el, before) {
    if (before) {
      const chunk = before.parentNode;
      chunk.insertBefore(el, before);
      if (chunk.childElementCount > 2 * CHUNK_ROWS) {
        // Rows landing in the middle keep filling one block: split it so blocks stay small.
        const second = newChunk();
        const moving = Array.from(chunk.children).slice(CHUNK_ROWS);
        second.append(...moving);
        chunk.after(second);
      }
      return;
    }
    let last = $.transcriptList.lastElementChild;
    if (!last || last.childElementCount >= CHUNK_ROWS) {
      last = newChunk();
      $.transcriptList.append(last);
    }
    last.append(el);
  }

  function scrollFeedToBottomSoon() {
    // One scroll per frame however many rows arrive in it, so a burst of rows does not force a layout
    // for each of them.
    if (scrollPending) return;
    scrollPending = true;
    requestAnimationFrame(() => {
      scrollPending = false;
      if (following) scrollFeedToBottom();
    });
  }

  function scrollFeedToBottom() {
    $.feed.scrollTop = $.feed.scrollHeight;
    autoScrollTop = $.feed.scrollTop;
  }

  function sourceLine(r) {
    return r.raw || (r.lang === 'en' ? r.en : r.vi) || '';
  }

  function translationLine(r) {
    return r.translated || (r.lang === 'vi' ? r.en : r.vi) || '';
  }

  function upsertRowUI(row) {
    if (!row || typeof row !== 'object' || row.seq == null) return;
    const old = rowBySeq.get(row.seq);
    if (old) {
      let idx = insertionIndex(old) - 1;
      if (rows[idx] !== old) idx = rows.indexOf(old);
      rows.splice(idx, 1);
      if (old.gap) gapCount -= 1;
    }
    if (row.gap) gapCount += 1;
    const at = insertionIndex(row);
    rows.splice(at, 0, row);
    rowBySeq.set(row.seq, row);
    $.rowCount.textContent = String(rows.length);

    let el = document.getElementById('row-' + row.seq);
    if (!el) {
      el = rowTemplate.cloneNode(true);
      el.id = 'row-' + row.seq;
      el.dataset.seq = String(row.seq);
      let before = null;
      for (let i = at + 1; i < rows.length && !before; i++) before = document.getElementById('row-' + rows[i].seq);
      placeRowElement(el, before);
    }
    el.classList.toggle('is-gap', !!row.gap);
    el.hidden = !rowMatchesSearch(row);
    refreshEmptySearchState();
    updateLagDisplay();

    let meta = fmtClock(row.start_ms) + ' · ' + (row.source || '') + ' · ' + (row.provider || '');
    if (row.model) meta += ' · ' + row.model;
    if (row.stt_ms) meta += ' · ' + row.stt_ms + 'ms';
    const [metaLine, src, tr, warn] = el.children;
    metaLine.firstElementChild.textContent = meta;
    metaLine.lastElementChild.hidden = !!row.gap;
    src.textContent = sourceLine(row);
    tr.textContent = translationLine(row);
    warn.textContent = row.error || '';
    warn.hidden = !row.error;

    if (following && !searchQuery()) scrollFeedToBottomSoon();
  }

  // Empties the feed: after our own clear and when the server announces one from elsewhere.
  function resetSession() {
    sessionEpoch += 1;
    rows = [];
    rowBySeq.clear();
    gapCount = 0;
    $.transcriptList.replaceChildren();
    $.partialRow.hidden = true;
    $.rowCount.textContent = '0';
    refreshEmptySearchState();
    $.lagWarn.hidden = true;
  }

  // The row as the server last sent it, as text: two equal texts mean nothing changed in between.
  function rowFingerprint(row) {
    return row ? JSON.stringify(row, ROW_KEYS) : '';
  }

  // A translation that took time may write its row back only into the same session and only when the
  // row has not changed meanwhile (an edit, the server's own translation, a clear).
  function stillCurrent(seq, epoch, fingerprint) {
    return !closed && epoch === sessionEpoch && rowFingerprint(rowBySeq.get(seq)) === fingerprint;
  }

  // ---------------------------------------------------------------------------------------------
  // Live socket

  function handleEvent(data) {
    if (typeof data !== 'string') return;
    let ev;
    try {
      ev = JSON.parse(data);
    } catch (_) {
      return;
    }
    if (!ev || typeof ev !== 'object') return;
    switch (ev.type) {
      case 'signal': {
        const mic = Number(ev.mic) || 0;
        const partner = Number(ev.partner) || 0;
        $.micMeterFill.style.width = Math.min(100, mic * 600) + '%';
        $.partnerMeterFill.style.width = Math.min(100, partner * 600) + '%';
        break;
      }
      case 'partial': {
        if ($.searchInput.value.trim()) break;
        $.emptyState.hidden = true;
        $.partialRow.hidden = false;
        $.partialSource.textContent = (ev.source ?? '') + ' · Đang nói… (' + (ev.ms ?? '') + 'ms)';
        $.partialText.textContent = ev.text ?? '';
        if (following) scrollFeedToBottomSoon();
        break;
      }
      case 'row': {
        const row = ev.row;
        if (!row || typeof row !== 'object') break;
        $.partialRow.hidden = true;
        upsertRowUI(row);
        if (row.status === 'source' && !row.gap) {
          translateFallbackIfNoNativeNmt(row);
        } else if (row.status === 'done' && $.modeSelect.value === 'smart' && (row.error || row.review === true)) {
          const provider = String(row.provider || '');
          if (!provider.includes('AI chuyên ngành') && !provider.includes('Đã chỉnh sửa')) enhanceWithGemini(row);
        }
        break;
      }
      case 'status': {
        claimRunState();
        running = ev.running === true;
        if (typeof ev.elapsed_ms === 'number') {
          elapsedBaseMs = ev.elapsed_ms;
          runningAnchorMs = running ? Date.now() : 0;
        }
        syncUI();
        break;
      }
      case 'audio_error':
        setStatus('Thiết bị ' + (ev.channel ?? '') + ': ' + (ev.error ?? ''), 'warn');
        break;
      case 'session_cleared':
        claimRunState();
        resetSession();
        elapsedBaseMs = 0;
        runningAnchorMs = running ? Date.now() : 0;
        $.elapsedTimer.textContent = fmtClock(currentElapsedMs());
        break;
      default:
        break;
    }
  }

  async function syncStateFromBackend() {
    try {
      const ticket = takeRunTicket();
      readyInfo = await api('/api/ready');
      if (claimRunState(ticket)) applyRunState(readyInfo);
      let list = [];
      try {
        list = await api('/api/session');
      } catch (_) { /* counts as none */ }
      if (Array.isArray(list)) for (const r of list) upsertRowUI(r);
      syncUI();
      updateLagDisplay();
    } catch (_) { /* the next open tries again */ }
  }

  function connectWS() {
    if (quitting || closed || reloading) return;
    if (ws && (ws.readyState === WebSocket.CONNECTING || ws.readyState === WebSocket.OPEN)) return;
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const sock = new WebSocket(scheme + '//' + location.host + '/ws?token=' + encodeURIComponent(TOKEN));
    sock.binaryType = 'arraybuffer';
    ws = sock;
    let opened = false;
    sock.addEventListener('open', () => {
      opened = true;
      syncStateFromBackend();
    });
    sock.addEventListener('message', ev => handleEvent(ev.data));
    sock.addEventListener('close', () => {
      if (quitting || closed || reloading) return;
      setStatus('Mất kết nối máy chủ cục bộ · đang tự nối lại…', 'warn');
      if (!opened) reloadIfTokenRefused();
      setTimeout(connectWS, 1500);
    });
  }

  // A server that was restarted has drawn a new session token and refuses the one this page holds, so
  // no reconnect can ever succeed; the page as served now carries the new token.
  const TOKEN_REFUSAL = 'Invalid session token';

  async function reloadIfTokenRefused() {
    try {
      await api('/api/ready');
    } catch (err) {
      if (err.status === 403 && err.body === TOKEN_REFUSAL && !quitting && !closed && !reloading) {
        reloading = true;
        location.reload();
      }
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Run control

  // The run state (running and the clock base) comes by several roads whose answers can cross: ready,
  // start and stop replies, status and clear events. Each answer holds a ticket: a reply the one taken
  // when it was asked for, an event one taken when it arrives. An answer whose ticket is older than the
  // last one applied is stale and is dropped: an event that came while a request was out says what its
  // reply says, or something newer (a start that a stop overtook while the sound server kept it
  // waiting is answered after the stop's event, and must not bring the run back on the page).
  let runTicketNext = 0;
  let runTicketApplied = 0;

  function takeRunTicket() {
    runTicketNext += 1;
    return runTicketNext;
  }

  function claimRunState(ticket = takeRunTicket()) {
    if (ticket <= runTicketApplied) return false;
    runTicketApplied = ticket;
    return true;
  }

  function applyRunState(info) {
    running = !!(info && info.running === true);
    elapsedBaseMs = info && typeof info.elapsed_ms === 'number' ? info.elapsed_ms : 0;
    runningAnchorMs = running ? Date.now() : 0;
  }

  function syncTickPills() {
    for (const group of document.querySelectorAll('.tick-pills[data-sync-select]')) {
      const select = document.getElementById(group.dataset.syncSelect);
      if (!select) continue;
      for (const pill of group.querySelectorAll('.tick-pill')) {
        pill.setAttribute('aria-pressed', String(pill.dataset.val === select.value));
      }
    }
  }

  function selectedOptionText(select) {
    const opt = select.options[select.selectedIndex];
    return opt ? opt.text : '';
  }

  function syncUI() {
    const source = $.sourceSelect.value;
    const dual = source === 'systemmix';
    for (const select of [$.langSelect, $.liveLangSelect]) {
      for (const opt of select.options) {
        if (opt.value === 'vi-en' || opt.value === 'en-vi') {
          opt.hidden = !dual;
          opt.disabled = !dual;
        }
      }
    }
    if (!dual && ($.langSelect.value === 'vi-en' || $.langSelect.value === 'en-vi')) $.langSelect.value = 'auto';
    $.liveLangSelect.value = $.langSelect.value;
    $.liveTargetLangSelect.value = $.targetLangSelect.value;
    syncTickPills();

    $.setupControls.hidden = running;
    $.startBtn.hidden = running;
    $.audioCheckBtn.hidden = running;
    $.liveStrip.hidden = !running;
    $.stopBtn.hidden = !running;
    $.fsStopBtn.hidden = !running;

    $.micMeterWrap.hidden = source === 'system' || source === 'tab';
    $.partnerMeterWrap.hidden = source === 'mic';

    const mode = $.modeSelect.value;
    const modeLabel = mode === 'transcript' ? 'Chỉ chép lời' : mode === 'smart' ? 'AI chuyên ngành' : 'Dịch offline 100%';
    $.liveSummary.textContent = selectedOptionText($.sourceSelect) + ' · ' + modeLabel;

    let badge;
    let good;
    if (mode === 'transcript') {
      badge = 'Chỉ chép lời · Nhẹ máy tối đa (tắt bộ dịch)';
      good = true;
    } else if (mode === 'smart') {
      good = !!$.apiKeyInput.value.trim() && $.cloudConsentCheck.checked;
      badge = good ? 'Dịch offline trước + AI hiệu chỉnh thuật ngữ (chỉ gửi text)'
        : 'Chưa kết nối API key — vẫn chạy Dịch offline trên máy';
    } else {
      const missing = readyInfo && !nmtReady() && !hasBrowserTranslator;
      good = !missing;
      badge = missing ? 'Chế độ ghi nhận lời gốc (bộ dịch offline chưa nạp)'
        : 'Xử lý 100% trên máy · 0 phí API · Không cần Internet';
    }
    $.privacyBadge.textContent = badge;
    $.privacyBadge.className = 'trust-badge ' + (good ? 'good' : 'warn');

    $.elapsedTimer.textContent = fmtClock(currentElapsedMs());
    if (running) setStatus('Đang nghe', 'live'); else setStatus('Sẵn sàng', 'idle');
  }

  function setButtonText(btn, text) {
    btn.replaceChildren(document.createTextNode(text));
  }

  async function startMeeting() {
    if (startBusy || running) return;
    startBusy = true;
    let ticket = null;
    $.startBtn.disabled = true;
    setButtonText($.startBtn, 'Đang mở…');
    try {
      await initBrowserTranslatorsFallback();
      const source = $.sourceSelect.value;
      const body = {
        source,
        language: $.langSelect.value,
        target_lang: $.targetLangSelect.value,
        domain: $.domainSelect.value,
        mode: $.modeSelect.value,
        mic_device_id: $.micDeviceSelect.value || null,
      };
      setStatus('Đang mở nguồn âm…', 'warn');
      if (source === 'tab') await startTabFallback();
      ticket = takeRunTicket();
      const reply = await postJson('/api/start', body);
      if (claimRunState(ticket)) {
        running = true;
        if (reply && typeof reply.elapsed_ms === 'number') elapsedBaseMs = reply.elapsed_ms;
        runningAnchorMs = Date.now();
      }
      if (!running) stopTabFallback();
      syncUI();
    } catch (err) {
      stopTabFallback();
      if (claimRunState(ticket ?? takeRunTicket())) running = false;
      setStatus('Cần kiểm tra nguồn âm thanh: ' + errorText(err), 'warn');
    } finally {
      startBusy = false;
      $.startBtn.disabled = false;
      setButtonText($.startBtn, 'Bắt đầu');
    }
  }

  async function startTabFallback() {
    const stream = await navigator.mediaDevices.getDisplayMedia({
      video: { displaySurface: 'browser' },
      audio: { suppressLocalAudioPlayback: false },
    });
    const audio = stream.getAudioTracks()[0];
    if (!audio) {
      for (const t of stream.getTracks()) t.stop();
      throw new Error('Không nhận được âm thanh tab. Hãy bật "Share tab audio".');
    }
    audio.addEventListener('ended', () => { if (running) stopMeeting(); });
    const context = new AudioContext({ sampleRate: 16000 });
    const sourceNode = context.createMediaStreamSource(new MediaStream([audio]));
    const processor = context.createScriptProcessor(2048, 1, 1);
    processor.onaudioprocess = e => {
      if (!running || !ws || ws.readyState !== WebSocket.OPEN) return;
      const samples = e.inputBuffer.getChannelData(0);
      const out = new DataView(new ArrayBuffer(samples.length * 2));
      for (let i = 0; i < samples.length; i++) {
        const s = Math.max(-1, Math.min(1, samples[i]));
        out.setInt16(i * 2, Math.trunc(s < 0 ? s * 32768 : s * 32767), true);
      }
      ws.send(out.buffer);
    };
    sourceNode.connect(processor);
    processor.connect(context.destination);
    tabCapture = { stream, context, processor };
  }

  function stopTabFallback() {
    if (!tabCapture) return;
    const { stream, context, processor } = tabCapture;
    tabCapture = null;
    try { processor.disconnect(); } catch (_) { /* already gone */ }
    for (const t of stream.getTracks()) t.stop();
    try { context.close().catch(() => {}); } catch (_) { /* already closed */ }
  }

  async function stopMeeting() {
    stopTabFallback();
    $.partialRow.hidden = true;
    let reply = {};
    const ticket = takeRunTicket();
    try {
      reply = await post('/api/stop');
    } catch (_) {
      reply = {};
    }
    if (claimRunState(ticket)) {
      elapsedBaseMs = reply && typeof reply.elapsed_ms === 'number' ? reply.elapsed_ms : currentElapsedMs();
      runningAnchorMs = 0;
      running = false;
    }
    syncUI();
  }

  // ---------------------------------------------------------------------------------------------
  // Browser translation fallback and cloud refinement

  // Translator.create may wait for a language model to download, which never ends without a network:
  // the page waits a short while and takes a translator that arrives later when it arrives.
  const TRANSLATOR_WAIT_MS = 2000;
  const translatorPending = {};

  async function initBrowserTranslatorsFallback() {
    if (nmtReady()) return;
    const T = window.Translator;
    if (!T || typeof T.create !== 'function') return;
    const waits = [];
    for (const [src, dst] of [['vi', 'en'], ['en', 'vi']]) {
      if (translators[src]) continue;
      if (translatorPending[src]) {
        waits.push(translatorPending[src]);
        continue;
      }
      try {
        const availability = await T.availability({ sourceLanguage: src, targetLanguage: dst });
        if (availability === 'unavailable') continue;
        const made = Promise.resolve(T.create({ sourceLanguage: src, targetLanguage: dst })).then(t => {
          if (t) translators[src] = t;
          hasBrowserTranslator = Object.keys(translators).length > 0;
        }, () => {}).finally(() => { delete translatorPending[src]; });
        translatorPending[src] = made;
        waits.push(made);
      } catch (_) { /* try the next pair */ }
    }
    if (waits.length) {
      let timer = null;
      await Promise.race([
        Promise.allSettled(waits),
        new Promise(resolve => { timer = setTimeout(resolve, TRANSLATOR_WAIT_MS); }),
      ]);
      clearTimeout(timer);
    }
    hasBrowserTranslator = Object.keys(translators).length > 0;
  }

  function factWarning(check) {
    const missing = [].concat(check.missing_numbers || [], check.missing_acronyms || []);
    return 'Cần đối chiếu số/thuật ngữ: ' + missing.join(', ');
  }

  async function translateFallbackIfNoNativeNmt(row) {
    if (!row.raw || row.gap) return;
    let done = false;
    const lang = row.lang;
    if (!nmtReady() && $.modeSelect.value !== 'transcript' && (lang === 'vi' || lang === 'en')) {
      const translator = translators[lang];
      if (translator) {
        const epoch = sessionEpoch;
        const before = rowFingerprint(row);
        try {
          const out = String(await translator.translate(row.raw)).trim();
          if (out) {
            const r = Object.assign({}, row);
            if (lang === 'vi') r.en = out; else r.vi = out;
            r.status = 'done';
            r.provider = 'Dịch trình duyệt';
            let check = null;
            try {
              check = await postJson('/api/validate-facts', { source: r.raw, translated: out });
            } catch (_) {
              check = null;
            }
            if (!check || typeof check !== 'object' || typeof check.passed !== 'boolean') {
              // The numbers and terms could not be checked: keep the row under review.
              r.review = true;
              r.error = 'Cần đối chiếu số/thuật ngữ';
            } else if (!check.passed) {
              r.review = true;
              r.error = factWarning(check);
            }
            if (!stillCurrent(r.seq, epoch, before)) return;
            try {
              await postJson('/api/session/row', r);
            } catch (_) { /* the page still shows it */ }
            if (!stillCurrent(r.seq, epoch, before)) return;
            upsertRowUI(r);
            done = true;
          }
        } catch (_) {
          done = false;
        }
      }
    }
    if (!done && $.modeSelect.value === 'smart' && !nmtReady()) {
      const current = rowBySeq.get(row.seq);
      if (current) enhanceWithGemini(current);
    }
  }

  // The language a cloud result is written in: the row's own target when it names one the page knows,
  // else English for Vietnamese speech and Vietnamese for English speech.
  function cloudTargetLang(row) {
    const t = row.target_lang;
    if (t && t !== 'auto' && CLOUD_LANGUAGE_NAMES[t] && t !== row.lang) return t;
    return row.lang === 'en' ? 'vi' : 'en';
  }

  async function enhanceWithGemini(row) {
    const seq = row.seq;
    if (geminiInFlight.has(seq)) return;
    const key = $.apiKeyInput.value.trim();
    const now = Date.now();
    if (!key || !$.cloudConsentCheck.checked || now < cloudCooldownUntil) return;
    let rpm = Number($.rpmInput.value);
    if (!rpm || !Number.isFinite(rpm)) rpm = 5;
    rpm = Math.min(30, Math.max(1, rpm));
    cloudCallsThisMin = cloudCallsThisMin.filter(t => now - t < 60000);
    if (cloudCallsThisMin.length >= rpm) return;
    cloudCallsThisMin.push(now);
    geminiInFlight.add(seq);

    const epoch = sessionEpoch;
    const before = rowFingerprint(rowBySeq.get(seq) || row);
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), CLOUD_TIMEOUT_MS);
    try {
      const model = $.geminiModelInput.value.trim() || DEFAULT_CLOUD_MODEL;
      const targetLang = cloudTargetLang(row);
      const prompt = 'Professional simultaneous interpreter (' + $.domainSelect.value + '). Render concisely into '
        + CLOUD_LANGUAGE_NAMES[targetLang]
        + '. Preserve 100% of numbers, units, and acronyms (FFL, SSL, GFA, BIM, MEP, HVAC, IRR, NPV, CAPEX, OPEX).'
        + ' Output ONLY the translation.\nGlossary:\n' + $.glossaryInput.value;
      const body = {
        systemInstruction: { parts: [{ text: prompt }] },
        contents: [{ role: 'user', parts: [{ text: row.raw }] }],
        generationConfig: { temperature: 0.1, maxOutputTokens: 512 },
      };
      const res = await fetch(CLOUD_API_ORIGIN + '/v1beta/models/' + encodeURIComponent(model) + ':generateContent', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'x-goog-api-key': key },
        body: JSON.stringify(body),
        signal: abort.signal,
      });
      if (res.status === 429) {
        let wait = Number(res.headers.get('Retry-After'));
        if (!wait || !Number.isFinite(wait) || wait < 0) wait = 60;
        cloudCooldownUntil = Date.now() + wait * 1000;
        $.privacyBadge.textContent = 'AI nâng cao tạm dừng (' + wait + 's) · Dịch offline trên máy tiếp tục';
        $.privacyBadge.className = 'trust-badge warn';
        return;
      }
      if (!res.ok) return;
      const reply = await res.json();
      const candidate = reply && Array.isArray(reply.candidates) ? reply.candidates[0] : null;
      const parts = candidate && candidate.content && Array.isArray(candidate.content.parts) ? candidate.content.parts : [];
      const text = parts.map(p => (p && typeof p.text === 'string' ? p.text : '')).join('').trim();
      if (!text) return;
      if (!stillCurrent(seq, epoch, before)) return;
      const r = Object.assign({}, rowBySeq.get(seq));
      if (targetLang === 'vi') r.vi = text;
      if (targetLang === 'en') r.en = text;
      // The refined text is the translation shown from now on, so the warning it answers can go.
      r.translated = text;
      r.status = 'done';
      r.provider = 'AI chuyên ngành';
      r.error = '';
      r.review = false;
      try {
        await postJson('/api/session/row', r);
      } catch (_) { /* the page still shows it */ }
      if (!stillCurrent(seq, epoch, before)) return;
      upsertRowUI(r);
    } catch (_) {
      /* network error, time-out or unreadable reply: the row keeps its offline translation */
    } finally {
      clearTimeout(timer);
      geminiInFlight.delete(seq);
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Glossary presets

  function presetFor(domain) {
    return Object.prototype.hasOwnProperty.call(DOMAIN_GLOSSARY, domain) ? DOMAIN_GLOSSARY[domain] : '';
  }

  function onDomainChange() {
    const cur = $.glossaryInput.value.trim();
    const isPreset = Object.values(DOMAIN_GLOSSARY).some(p => p.trim() === cur);
    if (!cur || isPreset) $.glossaryInput.value = presetFor($.domainSelect.value);
    scheduleSavePreferences();
  }

  // ---------------------------------------------------------------------------------------------
  // Exports and speaker names

  function readSpeakerMap() {
    try {
      const parsed = JSON.parse(localStorage.getItem(SPEAKER_KEY) || '{}');
      return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
    } catch (_) {
      return {};
    }
  }

  // Puts the saved names in place of the bracketed source labels, in one left-to-right pass: a name
  // that itself looks like a label is never replaced again.
  function applySpeakerMap(text) {
    const swaps = [];
    for (const [label, entry] of Object.entries(speakerMap)) {
      const name = entry && typeof entry.name === 'string' ? entry.name : '';
      if (!name) continue;
      const company = entry && typeof entry.company === 'string' ? entry.company : '';
      swaps.push({ from: '[' + label + ']', to: '[' + (company ? name + ' · ' + company : name) + ']' });
    }
    if (swaps.length === 0) return text;
    let out = '';
    let i = 0;
    while (i < text.length) {
      const open = text.indexOf('[', i);
      if (open < 0) break;
      out += text.slice(i, open);
      const hit = swaps.find(s => text.startsWith(s.from, open));
      if (hit) {
        out += hit.to;
        i = open + hit.from.length;
      } else {
        out += '[';
        i = open + 1;
      }
    }
    return out + text.slice(i);
  }

  async function exportTranscript(fmt, prefix = 'corvana') {
    try {
      const raw = await api('/api/export?format=' + encodeURIComponent(fmt));
      const text = applySpeakerMap(typeof raw === 'string' ? raw : JSON.stringify(raw));
      const ext = fmt === 'mom' ? 'md' : fmt;
      const name = prefix + '-' + new Date().toISOString().slice(0, 10) + '.' + ext;
      const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
      const link = document.createElement('a');
      link.href = url;
      link.download = name;
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
      if (prefix === 'transcript') setStatus('Đã tạo file chép lời .txt', 'idle');
      else if (fmt === 'mom') setStatus('Đã xuất biên bản họp MOM (.md)', 'idle');
    } catch (err) {
      setStatus('Lỗi xuất file ' + fmt.toUpperCase() + ': ' + errorText(err), 'warn');
    }
  }

  function speakerSources() {
    const seen = [];
    for (const r of rows) {
      if (r.source && !seen.includes(r.source)) seen.push(r.source);
    }
    // Before any row exists, offer the labels the first rows will carry.
    return seen.length ? seen : ['Mic', 'Đối tác'];
  }

  function renderSpeakerRows() {
    const fields = [['name', 'Tên'], ['company', 'Công ty'], ['topic', 'Chủ đề']];
    const items = speakerSources().map((label, i) => {
      const row = document.createElement('div');
      row.className = 'speaker-row';
      row.dataset.label = label;
      const chip = document.createElement('span');
      chip.className = 'speaker-chip';
      chip.textContent = String(i + 1);
      const group = document.createElement('div');
      group.className = 'speaker-fields';
      const saved = speakerMap[label] || {};
      for (const [key, placeholder] of fields) {
        const input = document.createElement('input');
        input.type = 'text';
        input.dataset.key = key;
        input.placeholder = placeholder;
        input.setAttribute('aria-label', placeholder + ' · ' + label);
        input.value = typeof saved[key] === 'string' ? saved[key] : '';
        group.append(input);
      }
      row.append(chip, group);
      return row;
    });
    $.speakerRows.replaceChildren(...items);
  }

  function saveSpeakers() {
    const next = {};
    for (const row of $.speakerRows.querySelectorAll('.speaker-row')) {
      const entry = { name: '', company: '', topic: '' };
      for (const input of row.querySelectorAll('input[data-key]')) entry[input.dataset.key] = input.value.trim();
      if (entry.name || entry.company || entry.topic) next[row.dataset.label] = entry;
    }
    speakerMap = next;
    try {
      localStorage.setItem(SPEAKER_KEY, JSON.stringify(next));
    } catch (_) { /* storage unavailable: the names last for this page only */ }
    $.speakerModal.close();
    setStatus('Đã lưu người nói', 'idle');
  }

  // ---------------------------------------------------------------------------------------------
  // Shortcut and diagnostics

  async function createShortcut() {
    $.createShortcutBtn.disabled = true;
    $.shortcutStatus.textContent = 'Đang tạo…';
    try {
      const reply = await post('/api/create-shortcut');
      $.shortcutStatus.textContent = reply && typeof reply.message === 'string' && reply.message ? reply.message : 'Đã tạo thành công!';
    } catch (err) {
      $.shortcutStatus.textContent = 'Lỗi: ' + errorText(err);
    } finally {
      $.createShortcutBtn.disabled = false;
    }
  }

  function showDiagnostics(info, withCounters) {
    const d = { version: info.version, hardware: info.hardware, engines: info.engines };
    if (withCounters) {
      d.avg_rtf = info.avg_rtf;
      d.clips_processed = info.clips_processed;
      d.dropped_seconds = info.dropped_seconds;
      d.recovered_clips = info.recovered_clips;
    }
    $.diagBox.textContent = JSON.stringify(d, null, 2);
  }

  async function refreshDiagnostics() {
    let info = null;
    try {
      info = await api('/api/ready');
    } catch (_) {
      info = null;
    }
    if (!info || typeof info !== 'object') return;
    readyInfo = info;
    showDiagnostics(info, true);
  }

  function flashButton(btn, text, restore) {
    btn.textContent = text;
    setTimeout(() => { btn.textContent = restore; }, 1500);
  }

  function copyText(text) {
    try {
      navigator.clipboard.writeText(text).catch(() => {});
    } catch (_) { /* no clipboard */ }
  }

  // ---------------------------------------------------------------------------------------------
  // Preferences, view, font, theme

  // Cuts to `limit` UTF-16 units without leaving half of a surrogate pair at the end.
  function cutText(text, limit) {
    if (text.length <= limit) return text;
    let end = limit;
    const last = text.charCodeAt(end - 1);
    if (last >= 0xd800 && last <= 0xdbff) end -= 1;
    return text.slice(0, end);
  }

  function collectPreferences() {
    const size = Number($.fontSlider.value);
    return {
      perf_profile: $.perfSelect.value,
      source: $.sourceSelect.value,
      language: $.langSelect.value,
      target_lang: $.targetLangSelect.value,
      domain: $.domainSelect.value,
      view: $.stage.dataset.view || 'both',
      primary_lang: $.stage.dataset.primary || 'translated',
      theme: document.documentElement.dataset.theme || 'dark',
      font_size: size || 26,
      save_audio_recovery: $.saveRecoveryCheck.checked,
      custom_glossary: cutText($.glossaryInput.value, GLOSSARY_LIMIT),
    };
  }

  // Settings posts go out one at a time, across both settings routes (the language and the
  // preferences routes both store the languages): two posts in flight would travel on two
  // connections and the server would keep whichever reached it last. A poster asked again while its
  // post waits or is out is sent once more after the reply before it, with the values `collect()`
  // gives then, so the last choice always wins. Errors are ignored.
  const settingsWaiting = [];
  let settingsBusy = false;
  async function drainSettings() {
    settingsBusy = true;
    while (settingsWaiting.length && !closed) {
      const poster = settingsWaiting.shift();
      try {
        await postJson(poster.path, poster.collect());
      } catch (_) { /* the next change posts again */ }
    }
    settingsBusy = false;
  }
  function settingsPoster(path, collect) {
    const poster = { path, collect };
    return () => {
      if (!settingsWaiting.includes(poster)) settingsWaiting.push(poster);
      if (!settingsBusy) drainSettings();
    };
  }

  const savePreferencesNow = settingsPoster('/api/preferences', collectPreferences);

  function scheduleSavePreferences() {
    clearTimeout(savePrefsTimer);
    savePrefsTimer = setTimeout(() => {
      savePrefsTimer = null;
      savePreferencesNow();
    }, 300);
  }

  function setViewMode(v) {
    const view = v === 'vi' ? 'source' : v === 'en' ? 'translated'
      : (v === 'source' || v === 'both' || v === 'translated') ? v : 'both';
    $.stage.dataset.view = view;
    for (const btn of viewButtons) btn.setAttribute('aria-pressed', String(btn.dataset.view === view));
    $.swapPrimaryBtn.hidden = view !== 'both';
  }

  function setPrimaryLang(p) {
    const primary = p === 'source' || p === 'en' ? 'source' : 'translated';
    $.stage.dataset.primary = primary;
    $.swapPrimaryBtn.textContent = primary === 'source' ? '⇅ Chính: Lời gốc' : '⇅ Chính: Bản dịch';
  }

  function setFontSize(n) {
    $.stage.style.setProperty('--subsize', n + 'px');
  }

  // ---------------------------------------------------------------------------------------------
  // Audio check, inline edit, clear, quit

  async function checkAudioSignal() {
    if (running) return;
    const source = $.sourceSelect.value;
    if (source === 'tab') {
      setStatus('Chế độ Tab trình duyệt sẽ chọn âm thanh trực tiếp khi bấm Bắt đầu.', 'idle');
      return;
    }
    $.audioCheckBtn.disabled = true;
    setButtonText($.audioCheckBtn, 'Đang đo…');
    setStatus('Đang đo tín hiệu WASAPI (2 giây)…', 'warn');
    try {
      const reply = await postJson('/api/audio-check', {
        source,
        mic_device_id: $.micDeviceSelect.value || null,
        duration_ms: 1600,
      });
      setStatus(reply && reply.message != null ? String(reply.message) : '', 'idle');
    } catch (err) {
      setStatus('Lỗi nguồn âm: ' + errorText(err), 'warn');
    } finally {
      $.audioCheckBtn.disabled = false;
      setButtonText($.audioCheckBtn, 'Thử âm thanh');
    }
  }

  function openInlineEditor(row, el) {
    if (!row || !el || el.querySelector('.inline-editor')) return;
    const editor = document.createElement('div');
    editor.className = 'inline-editor';
    const srcInput = document.createElement('input');
    srcInput.type = 'text';
    srcInput.setAttribute('aria-label', 'Lời gốc');
    srcInput.placeholder = 'Lời gốc…';
    srcInput.value = sourceLine(row);
    const trInput = document.createElement('input');
    trInput.type = 'text';
    trInput.setAttribute('aria-label', 'Bản dịch');
    trInput.placeholder = 'Bản dịch…';
    trInput.value = translationLine(row);
    const actions = document.createElement('div');
    actions.className = 'inline-editor-actions';
    const save = textButton('btn-primary btn-sm', 'Lưu');
    const cancel = textButton('btn-ghost btn-sm', 'Hủy');
    actions.append(save, cancel);
    editor.append(srcInput, trInput, actions);
    el.append(editor);
    trInput.focus({ preventScroll: true });
    // The whole editor, its buttons too, into view; its scroll margin keeps it clear of the jump button.
    editor.scrollIntoView({ block: 'nearest' });

    save.addEventListener('click', async () => {
      save.disabled = true;
      cancel.disabled = true;
      save.textContent = 'Đang lưu…';
      const src = srcInput.value;
      const tr = trInput.value;
      const body = { seq: row.seq, raw: src, translated: tr };
      if (row.lang === 'vi') body.vi = src;
      if (row.lang === 'en') body.en = src;
      if (row.target_lang === 'vi' || (!row.target_lang && row.lang !== 'vi')) body.vi = tr;
      if (row.target_lang === 'en' || (!row.target_lang && row.lang === 'vi')) body.en = tr;
      try {
        const reply = await postJson('/api/session/edit', body);
        editor.remove();
        if (reply && reply.row) upsertRowUI(reply.row);
      } catch (err) {
        save.disabled = false;
        cancel.disabled = false;
        save.textContent = 'Lưu';
        setStatus('Lỗi lưu chỉnh sửa: ' + errorText(err), 'warn');
      }
    });
    cancel.addEventListener('click', () => editor.remove());
    editor.addEventListener('keydown', e => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        editor.remove();
      } else if (e.key === 'Enter' && e.target.tagName === 'INPUT' && !e.isComposing) {
        e.preventDefault();
        save.click();
      }
    });
    // Double clicks inside the editor select words; they must not reach the row.
    editor.addEventListener('dblclick', e => e.stopPropagation());
  }

  async function clearSession() {
    if (running || rows.length === 0) return;
    if (!window.confirm('Xóa toàn bộ transcript phiên này?')) return;
    try {
      await post('/api/session/clear');
      claimRunState();
      resetSession();
      elapsedBaseMs = 0;
      runningAnchorMs = 0;
      $.elapsedTimer.textContent = '00:00:00';
    } catch (err) {
      setStatus('Lỗi xóa phiên: ' + errorText(err), 'warn');
    }
  }

  async function quitApp() {
    if (!window.confirm('Đóng Corvana? Dữ liệu phiên đã được tự động lưu trên máy.')) return;
    await stopMeeting();
    quitting = true;
    try {
      await post('/api/quit');
    } catch (_) { /* closing anyway */ }
    closed = true;
    clearTimeout(savePrefsTimer);
    stopQrCountdown();
    clearTimeout(fsCursorTimer);
    clearInterval(clockTimer);
    if (ws) {
      try { ws.close(); } catch (_) { /* already closed */ }
    }
    const block = document.createElement('div');
    block.style.padding = '48px';
    block.style.textAlign = 'center';
    const h = document.createElement('h2');
    h.textContent = 'Đã đóng Corvana';
    const p = document.createElement('p');
    p.textContent = 'Bạn có thể đóng cửa sổ này.';
    block.append(h, p);
    document.body.replaceChildren(block);
  }

  // ---------------------------------------------------------------------------------------------
  // LAN share dialog

  function stopQrCountdown() {
    if (qrExpiryTimer) clearInterval(qrExpiryTimer);
    qrExpiryTimer = null;
  }

  // The server's QR drawing is shown as an image: an SVG inside <img> cannot run script or load
  // anything, whatever the reply holds.
  function showQrSvg(svg) {
    if (typeof svg !== 'string' || !svg) {
      $.qrSvgBox.replaceChildren();
      return;
    }
    const img = document.createElement('img');
    img.alt = 'QR';
    img.width = 190;
    img.height = 190;
    img.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);
    $.qrSvgBox.replaceChildren(img);
  }

  function renderQrInfo(st) {
    stopQrCountdown();
    const on = !!(st && st.enabled === true);
    $.enableQrBtn.hidden = on;
    $.disableQrBtn.hidden = !on;
    $.qrCard.hidden = !on;
    if (!on) {
      $.qrSvgBox.replaceChildren();
      $.qrPinText.textContent = '----';
      $.qrUrlText.textContent = '';
      return;
    }
    showQrSvg(st.qr_svg);
    $.qrPinText.textContent = st.pin ? String(st.pin) : '----';
    $.qrUrlText.textContent = st.url ? String(st.url) : '';
    $.qrFirewallHint.textContent = st.firewall_hint ? String(st.firewall_hint) : '';
    let remaining = Number(st.expires_in_sec) || 0;
    const tick = () => {
      if (remaining > 0) {
        $.qrExpiryText.textContent = 'Còn hiệu lực ~' + Math.floor(remaining / 60) + ' phút · Chỉ đọc';
        remaining -= 1;
        return true;
      }
      renderQrInfo({ enabled: false });
      $.qrExpiryText.textContent = 'Phiên chia sẻ QR đã hết hạn. Bấm Bật chia sẻ LAN để tạo mã mới.';
      return false;
    };
    if (tick()) qrExpiryTimer = setInterval(tick, 1000);
  }

  async function refreshQrModal() {
    try {
      renderQrInfo(await api('/api/viewer/status'));
    } catch (err) {
      setStatus('Không kiểm tra được trạng thái QR: ' + errorText(err), 'warn');
    }
  }

  async function enableQr() {
    $.enableQrBtn.disabled = true;
    try {
      renderQrInfo(await postJson('/api/viewer/toggle', { enable: true }));
    } catch (err) {
      setStatus('Lỗi QR: ' + errorText(err), 'warn');
    } finally {
      $.enableQrBtn.disabled = false;
    }
  }

  async function disableQr() {
    try {
      await postJson('/api/viewer/toggle', { enable: false });
    } catch (_) { /* shown as off either way */ }
    renderQrInfo({ enabled: false });
  }

  // ---------------------------------------------------------------------------------------------
  // Mini bar and full screen

  function setMiniMode(on) {
    $.appShell.classList.toggle('mini-mode', on);
    $.miniBarBtn.setAttribute('aria-expanded', String(on));
  }

  function outsideRect(el, e) {
    const r = el.getBoundingClientRect();
    return e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom;
  }

  // A click on the backdrop closes the dialog. The click's target cannot tell: it is the dialog itself
  // for a click in its padding and for a text selection dragged out of a field, so the pointer must have
  // gone down and come up outside the dialog's rectangle.
  function closeOnBackdrop(dialog) {
    let downOutside = false;
    dialog.addEventListener('pointerdown', e => { downOutside = e.target === dialog && outsideRect(dialog, e); });
    dialog.addEventListener('click', e => {
      const outside = downOutside && e.target === dialog && outsideRect(dialog, e);
      downOutside = false;
      if (outside) dialog.close();
    });
  }

  // ---------------------------------------------------------------------------------------------
  // Boot

  async function boot() {
    connectWS();
    try {
      // Boot waits for devices, translators and rows before it shows the run state: by then a status
      // event or the socket's own resync may have brought something newer than this reply.
      const ticket = takeRunTicket();
      readyInfo = await api('/api/ready');
      const prefs = readyInfo && readyInfo.preferences ? readyInfo.preferences : {};
      if (prefs.source) $.sourceSelect.value = prefs.source;
      if (prefs.language) $.langSelect.value = prefs.language;
      if (prefs.target_lang) $.targetLangSelect.value = prefs.target_lang;
      if (prefs.domain) $.domainSelect.value = prefs.domain;
      if (prefs.perf_profile) $.perfSelect.value = prefs.perf_profile;
      if (prefs.theme) document.documentElement.dataset.theme = prefs.theme;
      if (prefs.view) setViewMode(prefs.view);
      if (prefs.primary_lang) setPrimaryLang(prefs.primary_lang);
      if (prefs.font_size) {
        $.fontSlider.value = String(prefs.font_size);
        setFontSize(prefs.font_size);
      }
      $.saveRecoveryCheck.checked = prefs.save_audio_recovery === true;
      $.glossaryInput.value = prefs.custom_glossary || presetFor($.domainSelect.value) || DOMAIN_GLOSSARY.design;
      const engines = readyInfo && readyInfo.engines;
      $.engineHint.textContent = engines && engines.status_summary ? String(engines.status_summary) : 'Sẵn sàng';
      showDiagnostics(readyInfo, false);

      let devices = [];
      try {
        devices = await api('/api/devices');
      } catch (_) { /* counts as none */ }
      if (Array.isArray(devices)) {
        for (const d of devices) {
          if (!d || d.kind !== 'input') continue;
          const opt = document.createElement('option');
          opt.value = d.id == null ? '' : String(d.id);
          opt.textContent = String(d.name ?? '') + (d.is_default === true ? ' (Mặc định)' : '');
          $.micDeviceSelect.append(opt);
        }
      }

      await initBrowserTranslatorsFallback();

      let list = [];
      try {
        list = await api('/api/session');
      } catch (_) { /* counts as none */ }
      if (Array.isArray(list)) for (const r of list) upsertRowUI(r);

      if (claimRunState(ticket)) applyRunState(readyInfo);
      syncUI();
      updateLagDisplay();
    } catch (err) {
      setStatus('Lỗi kết nối máy chủ cục bộ: ' + errorText(err), 'warn');
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Bindings

  for (const group of document.querySelectorAll('.tick-pills[data-sync-select]')) {
    const select = document.getElementById(group.dataset.syncSelect);
    if (!select || select.tagName !== 'SELECT') continue;
    group.addEventListener('click', e => {
      const pill = e.target.closest('.tick-pill');
      if (!pill || !group.contains(pill)) return;
      select.value = pill.dataset.val;
      select.dispatchEvent(new Event('change'));
      syncTickPills();
    });
  }

  $.sourceSelect.addEventListener('change', () => { syncUI(); scheduleSavePreferences(); });
  $.langSelect.addEventListener('change', () => { syncUI(); scheduleSavePreferences(); });
  $.targetLangSelect.addEventListener('change', () => { syncUI(); scheduleSavePreferences(); });
  $.modeSelect.addEventListener('change', () => syncUI());
  $.domainSelect.addEventListener('change', onDomainChange);

  const postLanguage = settingsPoster('/api/language', () => ({
    language: $.liveLangSelect.value,
    target_lang: $.liveTargetLangSelect.value,
  }));
  $.liveLangSelect.addEventListener('change', () => {
    $.langSelect.value = $.liveLangSelect.value;
    postLanguage();
  });
  $.liveTargetLangSelect.addEventListener('change', () => {
    $.targetLangSelect.value = $.liveTargetLangSelect.value;
    postLanguage();
  });

  for (const btn of viewButtons) {
    btn.addEventListener('click', () => { setViewMode(btn.dataset.view); scheduleSavePreferences(); });
  }
  $.swapPrimaryBtn.addEventListener('click', () => {
    setPrimaryLang($.stage.dataset.primary === 'source' ? 'translated' : 'source');
    scheduleSavePreferences();
  });
  $.fontSlider.addEventListener('input', () => {
    setFontSize($.fontSlider.value);
    scheduleSavePreferences();
  });
  $.themeBtn.addEventListener('click', () => {
    const root = document.documentElement;
    root.dataset.theme = root.dataset.theme === 'dark' ? 'light' : 'dark';
    scheduleSavePreferences();
  });

  $.searchInput.addEventListener('input', () => {
    const query = searchQuery();
    for (const r of rows) {
      const el = document.getElementById('row-' + r.seq);
      if (el) el.hidden = !rowMatchesSearch(r, query);
    }
    refreshEmptySearchState();
  });
  $.feed.addEventListener('scroll', () => {
    const f = $.feed;
    following = f.scrollHeight - f.scrollTop - f.clientHeight < 48 || (autoScrollTop >= 0 && f.scrollTop >= autoScrollTop);
    if (!following) autoScrollTop = -1;
    $.jumpLiveBtn.hidden = following;
  }, { passive: true });
  $.jumpLiveBtn.addEventListener('click', () => {
    following = true;
    scrollFeedToBottom();
    $.jumpLiveBtn.hidden = true;
  });

  $.transcriptList.addEventListener('click', e => {
    const btn = e.target.closest('.edit-row-btn');
    if (!btn || !$.transcriptList.contains(btn)) return;
    const el = btn.closest('.row-item');
    const row = el && rowBySeq.get(Number(el.dataset.seq));
    if (row && !row.gap) openInlineEditor(row, el);
  });
  $.transcriptList.addEventListener('dblclick', e => {
    const el = e.target.closest('.row-item');
    if (!el || !$.transcriptList.contains(el)) return;
    const row = rowBySeq.get(Number(el.dataset.seq));
    if (row && !row.gap) openInlineEditor(row, el);
  });

  $.startBtn.addEventListener('click', startMeeting);
  $.stopBtn.addEventListener('click', stopMeeting);
  $.fsStopBtn.addEventListener('click', stopMeeting);
  $.audioCheckBtn.addEventListener('click', checkAudioSignal);
  $.clearBtn.addEventListener('click', clearSession);
  $.quitBtn.addEventListener('click', quitApp);

  $.createTranscriptBtn.addEventListener('click', () => exportTranscript('txt', 'transcript'));
  $.exportMomBtn.addEventListener('click', () => exportTranscript('mom', 'MOM-bien-ban'));
  $.exportTxtBtn.addEventListener('click', () => exportTranscript('txt'));
  $.exportSrtBtn.addEventListener('click', () => exportTranscript('srt'));
  $.exportVttBtn.addEventListener('click', () => exportTranscript('vtt'));

  $.mapSpeakersBtn.addEventListener('click', () => {
    renderSpeakerRows();
    $.speakerModal.showModal();
  });
  $.closeSpeakerBtn.addEventListener('click', () => $.speakerModal.close());
  $.saveSpeakersBtn.addEventListener('click', saveSpeakers);

  $.settingsBtn.addEventListener('click', () => {
    $.settingsModal.showModal();
    refreshDiagnostics();
  });
  $.closeSettingsBtn.addEventListener('click', () => {
    $.settingsModal.close();
    savePreferencesNow();
    syncUI();
  });
  closeOnBackdrop($.settingsModal);
  $.createShortcutBtn.addEventListener('click', createShortcut);
  $.copyDiagBtn.addEventListener('click', () => {
    copyText($.diagBox.textContent);
    flashButton($.copyDiagBtn, 'Đã sao chép', 'Sao chép chẩn đoán (không chứa transcript/key)');
  });

  $.qrShareBtn.addEventListener('click', async () => {
    await refreshQrModal();
    if (!closed && !$.qrModal.open) $.qrModal.showModal();
  });
  $.closeQrBtn.addEventListener('click', () => $.qrModal.close());
  closeOnBackdrop($.qrModal);
  $.enableQrBtn.addEventListener('click', enableQr);
  $.disableQrBtn.addEventListener('click', disableQr);
  $.copyQrUrlBtn.addEventListener('click', () => {
    const url = $.qrUrlText.textContent;
    if (!url) return;
    copyText(url + '&pin=' + $.qrPinText.textContent);
    flashButton($.copyQrUrlBtn, 'Đã sao chép', 'Sao chép liên kết');
  });

  $.miniBarBtn.addEventListener('click', () => setMiniMode(true));
  $.exitMiniBtn.addEventListener('click', () => setMiniMode(false));
  document.addEventListener('keydown', e => {
    if (e.key === 'Escape' && $.appShell.classList.contains('mini-mode') && !document.fullscreenElement) setMiniMode(false);
  });
  $.fullscreenBtn.addEventListener('click', () => {
    try {
      $.stage.requestFullscreen().catch(() => {});
    } catch (_) { /* not offered */ }
  });
  $.fsExitBtn.addEventListener('click', () => {
    try {
      document.exitFullscreen().catch(() => {});
    } catch (_) { /* not in full screen */ }
  });
  $.stage.addEventListener('mousemove', () => {
    $.stage.classList.remove('idle-cursor');
    if (!document.fullscreenElement) return;
    clearTimeout(fsCursorTimer);
    fsCursorTimer = setTimeout(() => {
      if (document.fullscreenElement) $.stage.classList.add('idle-cursor');
    }, 3000);
  });
  document.addEventListener('fullscreenchange', () => {
    $.fsExitBtn.hidden = !document.fullscreenElement;
    if (document.fullscreenElement) return;
    clearTimeout(fsCursorTimer);
    fsCursorTimer = null;
    $.stage.classList.remove('idle-cursor');
  });

  const clockTimer = setInterval(() => {
    if (running) $.elapsedTimer.textContent = fmtClock(currentElapsedMs());
  }, 1000);

  boot();
})();
