// Velmora's window: polls the local state route, sends commands, and shows the archive.
// Plain DOM, no framework and no build step. Archived text (posts, comments, names, titles) only
// ever reaches the page through textContent or the display tokens turned into elements.
'use strict';

(() => {
  // ---- DOM helpers -------------------------------------------------------------------------
  // Finding, building and updating elements (each update only when the value differs, so a poll
  // that changes nothing touches nothing), the avatar both the account list and the cards show,
  // and the toast notice.

  const $ = (id) => document.getElementById(id);

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function button(className, text, label) {
    const node = el('button', className, text);
    node.type = 'button';
    if (label) node.setAttribute('aria-label', label);
    return node;
  }

  function show(node, visible) {
    if (node.hidden === !visible) return;
    node.hidden = !visible;
  }

  function setText(node, text) {
    const value = text === undefined || text === null ? '' : String(text);
    if (node.textContent !== value) node.textContent = value;
  }

  function setAttr(node, name, value) {
    if (value === null || value === undefined) {
      if (node.hasAttribute(name)) node.removeAttribute(name);
    } else if (node.getAttribute(name) !== String(value)) {
      node.setAttribute(name, String(value));
    }
  }

  const SVG = 'http://www.w3.org/2000/svg';

  function svg(tag, attributes, text) {
    const node = document.createElementNS(SVG, tag);
    for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  function avatarNode(uin, name, size) {
    const holder = el('span', `avatar avatar-${size}`);
    holder.setAttribute('aria-hidden', 'true');
    const initial = el('span', 'avatar-initial', Array.from(name || '忆')[0] || '忆');
    holder.append(initial);
    if (isDigits(uin, 15)) {
      const img = el('img');
      img.alt = '';
      img.width = size === 'sm' ? 32 : 40;
      img.height = img.width;
      img.loading = 'lazy';
      img.decoding = 'async';
      img.addEventListener('load', () => holder.classList.add('has-image'));
      img.addEventListener('error', () => img.remove());
      img.src = `avatar/${uin}`;
      holder.append(img);
    }
    return holder;
  }

  function toast(message, isError = false) {
    const node = $('toast');
    setText(node, message);
    node.classList.toggle('is-error', isError);
    show(node, true);
    clearTimeout(store.toastTimer);
    store.toastTimer = setTimeout(() => show(node, false), isError ? 7000 : 4000);
  }

  // ---- Formatting --------------------------------------------------------------------------
  // How the state's values read on the page: the words for the archive's keys, counts, dates in
  // Asia/Shanghai, durations, people's names and why a photo failed; and the shape checks a value
  // passes before it goes into a URL.

  const CATEGORIES = [
    ['posts', '我的说说'],
    ['interactions', '与他人互动'],
    ['gifts', '礼物与游戏'],
    ['blogs', '我的日志'],
  ];
  const CATEGORY_LABEL = new Map(CATEGORIES);
  const UNKNOWN_YEAR = '未知';
  // A year as the rail and the result count name it.
  const yearLabel = (year) => (year === UNKNOWN_YEAR ? '时间待确认' : `${year} 年`);
  const BASIS = {
    published: '发布时间',
    interaction: '≈ 最早互动时间',
    unknown: '时间待确认',
  };
  const OUTCOME = {
    completed: '上次备份已完成',
    paused: '上次备份已暂停，断点已保存',
    failed: '上次备份中断，已有成果已保存',
  };
  // Why a photo could not be saved: the error kinds of older archives, and the short codes that
  // each failed attempt now leaves (an HTTP refusal also names its status).
  const FAILURE = {
    ValueError: '服务拒绝或不是有效图片',
    OSError: '网络失败',
    ImageDecodeError: '图片已损坏，无法解码',
    no_candidates: '没有可用的图片地址',
    media_http_error: '图片服务器拒绝',
    known_placeholder: '只取到占位图',
    image_too_large: '图片像素过多',
    response_too_large: '图片文件超过 25 MB',
    media_too_large: '图片文件超过 25 MB',
    unsupported_image: '不是支持的图片格式',
    unsupported_media_origin: '不是 QQ 相册的图片地址',
    media_network_error: '网络失败',
    photo_time_budget: '下载超时',
  };

  const isDigits = (text, max) => typeof text === 'string' && text.length > 0 &&
    text.length <= max && /^[0-9]+$/.test(text);
  const isSha = (text) => typeof text === 'string' && /^[0-9a-f]{64}$/.test(text);
  const isId = (text) => typeof text === 'string' && /^[0-9a-f]{32}$/.test(text);
  const count = (n) => (Number.isFinite(n) ? n : 0).toLocaleString('zh-CN');

  function displayDate(date) {
    store.shanghai = store.shanghai || new Intl.DateTimeFormat('zh-CN', {
      timeZone: 'Asia/Shanghai', year: 'numeric', month: '2-digit', day: '2-digit',
      hour: '2-digit', minute: '2-digit', hourCycle: 'h23',
    });
    const parts = {};
    for (const part of store.shanghai.formatToParts(date)) parts[part.type] = part.value;
    return `${parts.year}年${parts.month}月${parts.day}日 ${parts.hour}:${parts.minute}`;
  }

  // A comment's time as the service gave it: epoch seconds (number or digits) or a date text.
  function commentTime(value) {
    if (value === null || value === undefined || value === '' || value === 0) return '';
    let date = null;
    if (typeof value === 'number' || (typeof value === 'string' && /^[0-9]+$/.test(value))) {
      const seconds = Number(value);
      if (seconds > 0) date = new Date(seconds * 1000);
    } else if (typeof value === 'string') {
      date = new Date(value);
      if (Number.isNaN(date.getTime())) return value;
    }
    if (!date || Number.isNaN(date.getTime())) return '';
    return displayDate(date);
  }

  function duration(seconds) {
    const s = Math.max(0, Math.round(seconds));
    if (s < 60) return `${s} 秒`;
    if (s < 3600) return `${Math.floor(s / 60)} 分 ${String(s % 60).padStart(2, '0')} 秒`;
    return `${Math.floor(s / 3600)} 小时 ${String(Math.floor(s / 60) % 60).padStart(2, '0')} 分`;
  }

  function etaText(eta) {
    if (!Array.isArray(eta) || eta.length !== 2) return '';
    const [low, high] = eta;
    if (high < 120) return `预计还需 ${low}–${high} 秒`;
    if (high < 7200) return `预计还需 ${Math.max(1, Math.round(low / 60))}–${Math.round(high / 60)} 分钟`;
    return `预计还需 ${(low / 3600).toFixed(1)}–${(high / 3600).toFixed(1)} 小时`;
  }

  function personName(person) {
    if (!person || typeof person !== 'object') return '空间好友';
    const nickname = person.nickname === null || person.nickname === undefined ? '' : String(person.nickname);
    const uin = person.uin === null || person.uin === undefined ? '' : String(person.uin);
    return nickname || uin || '空间好友';
  }

  // One attempt's reason in words: "media_http_error:403" → "图片服务器拒绝（HTTP 403）"; a code
  // without words is shown as it is.
  function reasonText(reason) {
    const [code, status] = reason.trim().split(':');
    const words = Object.prototype.hasOwnProperty.call(FAILURE, code) ? FAILURE[code] : code;
    return status ? `${words}（HTTP ${status}）` : words;
  }

  // The reasons of a failed photo, each once, in attempt order: its attempts' codes when the
  // archive kept them, else its error kinds.
  function failureReason(item) {
    const text = typeof item.failure_reasons === 'string' && item.failure_reasons
      ? item.failure_reasons : item.error;
    if (!text) return '';
    return [...new Set(String(text).split(',').filter((part) => part.trim()).map(reasonText))].join('、');
  }

  // ---- The store ---------------------------------------------------------------------------
  // Everything that changes while the page runs, in one object, grouped by the part that writes
  // it; the others only read. Its helpers name the filters (the query), which the URL fragment
  // keeps too, and tell a part whether what it is about to render changed.

  const noFilters = () => ({ search: '', year: '', category: '', photos: false });
  const emptyList = () => ({ key: null, posts: [], total: 0, ids: new Set(), loading: false, rev: '' });
  const countSlot = () => ({ key: '', want: '', values: new Map(), running: false, pending: false, at: 0 });

  const store = {
    // The API and its poll.
    state: null,                 // the last state the server sent
    online: true,
    failures: 0,                 // polls failed in a row
    poll: { timer: 0, running: false, again: false },
    seen: {},                    // render signatures per part (through `changed`)
    // The archive panel.
    query: noFilters(),          // the filters applied
    searchTimer: 0,              // text typed in the search field waits this long
    counts: { rail: countSlot(), chart: countSlot() }, // posts per year: the rail's, the chart's
    exporting: false,
    exportPath: null,
    // The timeline.
    list: emptyList(),           // the posts loaded under the filters
    cards: new Map(),            // post id -> {sig, node}
    sigs: new WeakMap(),         // post -> its JSON, made once per post object
    range: { timer: 0, at: 0 },  // the refresh of more than one loaded page
    moreVisible: false,          // the end of the list is near the viewport
    // The viewer.
    viewer: { items: [], index: 0, opener: null },
    // The toast and the dates.
    toastTimer: 0,
    shanghai: null,              // the date format, made on first use (it loads time-zone data)
  };

  function changed(part, value) {
    const sig = typeof value === 'string' ? value : JSON.stringify(value);
    if (store.seen[part] === sig) return false;
    store.seen[part] = sig;
    return true;
  }

  function queryKey(query = store.query) {
    return JSON.stringify([query.search, query.year, query.category, query.photos]);
  }

  // The filters as URL parameters, for the state route and for the fragment alike.
  function filterParams(query) {
    const params = new URLSearchParams();
    if (query.search) params.set('search', query.search);
    if (query.year) params.set('year', query.year);
    if (query.category) params.set('category', query.category);
    if (query.photos) params.set('photos', '1');
    return params;
  }

  function stateParams(offset, limit, query = store.query) {
    const params = filterParams(query);
    params.set('limit', String(limit));
    params.set('offset', String(offset));
    return params.toString();
  }

  // The filters live in the URL fragment, so a reload keeps them.
  function readHash() {
    const params = new URLSearchParams(location.hash.slice(1));
    const category = params.get('category') || '';
    return {
      search: params.get('search') || '',
      year: params.get('year') || '',
      category: CATEGORY_LABEL.has(category) ? category : '',
      photos: params.get('photos') === '1',
    };
  }

  function writeHash() {
    const text = filterParams(store.query).toString();
    const url = text ? `#${text}` : location.pathname + location.search;
    if ((text ? `#${text}` : '') !== location.hash) history.replaceState(null, '', url);
  }

  function hasFilters(query = store.query) {
    return Boolean(query.search || query.year || query.category || query.photos);
  }

  // What of a state tells that the archive changed: the loaded range and the counts are then
  // read again.
  function archiveRevision(state) {
    const stats = state.stats || {};
    return JSON.stringify([state.account, stats.posts, stats.unknown_time, stats.photos_saved,
      stats.photos_found, state.category_counts]);
  }

  // ---- The API and its poll ----------------------------------------------------------------
  // Requests to the local server: reading JSON, sending commands, and the one polling loop
  // (chained timeouts, one request in flight) that hands each state to the parts; also the
  // banner shown while the server cannot be reached.

  const PAGE = 30;          // posts per request (the server allows up to 100)
  const BUSY_POLL = 1000;   // while a task runs
  const IDLE_POLL = 3000;   // nothing running
  const HIDDEN_POLL = 6000; // the window is hidden

  async function getJson(path) {
    const response = await fetch(path, { cache: 'no-store', headers: { Accept: 'application/json' } });
    if (!response.ok) {
      const error = new Error(`HTTP ${response.status}`);
      error.status = response.status;
      throw error;
    }
    return response.json();
  }

  // Sends a command; answers {ok, data, status}. Refusals the user should read are shown as a
  // notice, unless `quiet` lists their status.
  async function command(path, body = {}, quiet = []) {
    let response;
    try {
      response = await fetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
        cache: 'no-store',
      });
    } catch (error) {
      setOnline(false);
      return { ok: false, data: null };
    }
    let data = null;
    try {
      data = await response.json();
    } catch (error) {
      data = null;
    }
    if (!response.ok) {
      if (quiet.includes(response.status)) return { ok: false, data, status: response.status };
      const message = data && typeof data.error === 'string' ? data.error : `操作未完成（${response.status}）`;
      toast(message, true);
      return { ok: false, data, status: response.status };
    }
    pollSoon();
    return { ok: true, data };
  }

  function pollSoon() {
    if (store.poll.running) {
      store.poll.again = true;
      return;
    }
    clearTimeout(store.poll.timer);
    store.poll.timer = setTimeout(poll, 0);
  }

  async function poll() {
    store.poll.running = true;
    const key = queryKey();
    const query = { ...store.query };
    let delay;
    try {
      const state = await getJson(`api/state?${stateParams(0, PAGE, query)}`);
      setOnline(true);
      apply(state, key);
      if (document.hidden) delay = HIDDEN_POLL;
      else delay = state.active || store.exporting ? BUSY_POLL : IDLE_POLL;
    } catch (error) {
      setOnline(false, error.status);
      store.failures += 1;
      delay = Math.min(5000, 1000 * store.failures);
    }
    store.poll.running = false;
    if (store.poll.again) {
      store.poll.again = false;
      delay = 0;
    }
    clearTimeout(store.poll.timer);
    store.poll.timer = setTimeout(poll, delay);
  }

  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) pollSoon();
  });

  function setOnline(online, status) {
    if (online) {
      store.failures = 0;
      if (!store.online) {
        store.online = true;
        show($('offline'), false);
        document.body.classList.remove('is-offline');
        toast('已重新连接');
      }
      return;
    }
    if (store.online) {
      store.online = false;
      document.body.classList.add('is-offline');
    }
    setText($('offline-text'), status === 404 || status === 403
      ? '本地服务已换了地址（可能已重新启动）。请关闭并重新打开 Velmora；正在继续尝试连接…'
      : '与 Velmora 的连接已断开，正在自动重新连接…');
    show($('offline'), true);
  }

  // Hands a state to the parts, each rendering what changed. The results come before the year
  // counts, which wait for them.
  function apply(state, key) {
    const previous = store.state;
    store.state = state;
    const hasArchive = Boolean(state.account) && Object.prototype.hasOwnProperty.call(state, 'category_counts');
    if (previous && previous.account !== state.account) resetList();

    renderAccount(state);
    renderTask(state, hasArchive);
    renderExport(state, hasArchive);
    renderStats(state, hasArchive);
    renderArchiveShell(state, hasArchive);
    if (key === queryKey()) receiveFirstPage(state, key);
    renderSlots(state);
    renderCategories(state, hasArchive);
    renderYears(state, hasArchive);
    refreshCounts(state, hasArchive);
  }

  // ---- The task panel ----------------------------------------------------------------------
  // The backup task in the sidebar: its settings and commands, the QR login, the progress, the
  // deep scan, the outcome of the last run and its event log.

  function selectedMode() {
    const checked = document.querySelector('input[name="mode"]:checked');
    return checked ? checked.value : 'collect';
  }

  function selectedWorkers() {
    const value = Math.round(Number($('workers').value));
    const workers = Number.isFinite(value) ? Math.min(12, Math.max(1, value)) : 6;
    if (String(workers) !== $('workers').value) $('workers').value = String(workers);
    return workers;
  }

  function startTask(intent) {
    return command('api/start', { workers: selectedWorkers(), mode: selectedMode(), intent });
  }

  function renderTask(state, hasArchive) {
    const phase = state.phase;
    const active = Boolean(state.active);
    setText($('task-message'), state.message);

    // Login: the QR code and its steps.
    const login = active && phase === 'login';
    show($('login'), login);
    if (login) {
      const qr = $('qr');
      const scanned = typeof state.message === 'string' && state.message.includes('已扫码');
      if (typeof state.qr === 'string' && state.qr.startsWith('data:image/')) {
        if (qr.getAttribute('src') !== state.qr) qr.src = state.qr;
        show(qr, true);
        show($('qr-wait'), false);
      } else {
        show(qr, false);
        show($('qr-wait'), true);
      }
      qr.classList.toggle('is-scanned', scanned);
      $('step-scan').classList.toggle('is-done', scanned);
      $('step-scan').classList.toggle('is-current', !scanned);
      $('step-confirm').classList.toggle('is-current', scanned);
      setAttr($('step-scan'), 'aria-current', scanned ? null : 'step');
      setAttr($('step-confirm'), 'aria-current', scanned ? 'step' : null);
    }

    // Progress of a running task.
    const running = active && phase !== 'login';
    show($('progress'), running);
    if (running) renderProgress(state.progress || {});

    // Settings and commands.
    $('start-form').classList.toggle('is-login', login);
    show($('start'), !active);
    setText($('start'), hasArchive ? '扫码更新备份' : '扫码开始备份');
    show($('stop'), running);
    $('stop').disabled = phase === 'stopping';
    setText($('stop'), phase === 'stopping' ? '正在停止…' : '停止');
    const idleWithAccount = !active && Boolean(state.account);
    show($('relogin'), idleWithAccount);
    show($('upgrade'), idleWithAccount && hasArchive);
    show($('settings'), !running);
    if (!active && changed('mode', state.mode)) {
      const mode = ['collect', 'backup', 'deep'].includes(state.mode) ? state.mode : 'collect';
      const radio = document.querySelector(`input[name="mode"][value="${mode}"]`);
      if (radio) radio.checked = true;
    }

    // Outcome of the last task.
    const outcome = !active && (state.outcome || phase === 'error') ? (OUTCOME[state.outcome] || '上次任务未完成') : '';
    show($('outcome'), Boolean(outcome));
    setText($('outcome-text'), outcome);
    $('outcome').classList.toggle('is-error', phase === 'error');
    const output = typeof state.output === 'string' && state.output ? state.output : store.exportPath;
    show($('output-path'), Boolean(output) && Boolean(outcome));
    setText($('output-path'), output ? `导出位置：${output}` : '');
    show($('open-export'), Boolean(output) && Boolean(outcome));

    renderDeepScan(state.deep_scan);
    renderEvents(state.events || []);
    document.body.classList.toggle('is-busy', active);
  }

  function renderProgress(progress) {
    if (!changed('progress', progress)) return;
    setText($('stage-label'), progress.label || progress.stage || '');
    const bar = $('progress-bar');
    const percent = typeof progress.percent === 'number' ? progress.percent : null;
    const stopping = progress.state === 'stopping';
    bar.classList.toggle('is-indeterminate', percent === null);
    bar.classList.toggle('is-stopping', stopping);
    $('progress-fill').style.width = percent === null ? '' : `${percent}%`;
    setAttr(bar, 'aria-valuenow', percent === null ? null : percent);
    const done = Number.isFinite(progress.done) ? progress.done : 0;
    const total = Number.isFinite(progress.total) ? progress.total : null;
    setAttr(bar, 'aria-valuetext', percent === null
      ? (stopping ? '正在停止' : '进行中') : `${percent}%${total !== null ? `，${done}/${total}` : ''}`);
    setText($('progress-percent'), percent === null ? '' : `${percent.toFixed(1)}%`);
    setText($('progress-count'), total !== null ? `${count(done)} / ${count(total)}` : (done > 0 ? `已处理 ${count(done)}` : ''));
    setText($('progress-elapsed'), `已用 ${duration(progress.elapsed || 0)}`);
    setText($('progress-eta'), etaText(progress.eta));
  }

  function renderDeepScan(deep) {
    const box = $('deep-scan');
    show(box, Boolean(deep));
    if (!deep || !changed('deep', deep)) return;
    const total = Number(deep.total) || 0;
    const segment = Math.min(Number(deep.segment) || 0, total);
    setText($('deep-label'), deep.complete ? '深度扫描已全部完成' : `${deep.label || ''}`);
    const bar = $('deep-bar');
    setAttr(bar, 'aria-valuemax', total || 1);
    setAttr(bar, 'aria-valuenow', deep.complete ? total : segment);
    setAttr(bar, 'aria-valuetext', `第 ${Math.min(segment + 1, total)} / ${total} 段`);
    $('deep-fill').style.width = `${total ? (deep.complete ? 100 : (100 * segment) / total) : 0}%`;
    setText($('deep-detail'), [
      `分段 ${deep.complete ? total : Math.min(segment + 1, total)}/${total}`,
      `第 ${count(deep.page)} 页`,
      `已请求 ${count(deep.requests)} 次`,
      `读到 ${count(deep.raw_cards)} 张动态卡片`,
    ].join(' · '));
  }

  function renderEvents(events) {
    const first = events[0];
    const last = events[events.length - 1];
    if (!changed('events', [events.length, first, last])) return;
    const list = $('events');
    const items = [];
    for (let i = events.length - 1; i >= 0; i -= 1) {
      const event = events[i];
      const error = event.kind === 'error';
      const item = el('li', error ? 'event is-error' : `event event-${event.kind}`);
      item.append(el('time', 'event-time', event.time));
      if (error) item.append(el('span', 'event-badge', '错误'));
      item.append(el('span', 'event-text', event.message));
      items.push(item);
    }
    list.replaceChildren(...items);
    setText($('event-count'), events.length ? `（${events.length}）` : '');
    show($('events-box'), events.length > 0);
  }

  $('start-form').addEventListener('submit', (event) => {
    event.preventDefault();
    startTask('update');
  });

  // While the QR code shows, a change of the settings is sent at once (the task uses them after
  // the login).
  $('start-form').addEventListener('change', () => {
    if (store.state && store.state.active && store.state.phase === 'login') startTask('update');
  });
  $('stop').addEventListener('click', () => command('api/stop'));
  $('qr-cancel').addEventListener('click', () => command('api/stop'));
  $('qr-refresh').addEventListener('click', async () => {
    show($('qr'), false);
    show($('qr-wait'), true);
    setText($('qr-wait'), '正在换一张二维码…');
    await command('api/qr/refresh');
  });
  $('relogin').addEventListener('click', () => command('api/relogin'));
  $('upgrade').addEventListener('click', () => command('api/upgrade'));

  $('open-export').addEventListener('click', async () => {
    // A server without this command leaves the path to the user.
    const result = await command('api/open-export', {}, [404]);
    if (result.ok) reportOpened(result.data);
    if (!result.ok && result.status === 404) {
      const path = store.state && store.state.output ? store.state.output : store.exportPath;
      if (path) toast(`请在文件管理器中打开：${path}`);
    }
  });

  // ---- The archive panel -------------------------------------------------------------------
  // What is shown of which archive: the account switcher, the welcome that stands in for an empty
  // archive, the statistics with the chart and the export, and the filters (search, photos only,
  // categories, years with their counts).

  // The account switcher in the top bar: the archives on this computer, and the current one.
  function renderAccount(state) {
    if (!changed('account', [state.account, state.nickname])) return;
    const name = state.nickname || '我的空间';
    setText($('account-name'), state.account ? name : '还没有档案');
    setText($('account-uin'), state.account ? `QQ ${state.account}` : '');
    const old = $('account-avatar');
    const fresh = avatarNode(state.account, name, 'sm');
    fresh.id = 'account-avatar';
    old.replaceWith(fresh);
    document.title = state.account ? `${name} · Velmora` : 'Velmora · 我的说说档案';
    if (!$('account-panel').hidden) loadAccounts();
  }

  async function loadAccounts() {
    let data;
    try {
      data = await getJson('api/accounts');
    } catch (error) {
      return;
    }
    const list = $('account-list');
    list.replaceChildren();
    const accounts = Array.isArray(data.accounts) ? data.accounts : [];
    show($('account-empty'), accounts.length === 0);
    for (const account of accounts) {
      const item = el('li');
      const choose = button('account-choice');
      const current = account.uin === data.selected;
      if (current) choose.setAttribute('aria-current', 'true');
      choose.append(avatarNode(account.uin, account.nickname, 'md'));
      const text = el('span', 'account-choice-text');
      text.append(el('span', 'account-choice-name', account.nickname || account.uin));
      const modified = Number(account.modified) > 0
        ? `更新于 ${displayDate(new Date(Number(account.modified) * 1000))}` : '';
      text.append(el('span', 'account-choice-meta',
        [`QQ ${account.uin}`, `${count(account.posts)} 条说说`, `${count(account.photos)} 张照片`, modified]
          .filter(Boolean).join(' · ')));
      choose.append(text);
      if (current) choose.append(el('span', 'account-current', '当前'));
      choose.addEventListener('click', () => selectAccount(account.uin));
      item.append(choose);
      list.append(item);
    }
  }

  function toggleAccounts(open) {
    const panel = $('account-panel');
    const toggle = $('account-button');
    const next = open === undefined ? panel.hidden : open;
    panel.hidden = !next;
    toggle.setAttribute('aria-expanded', String(next));
    if (next) {
      loadAccounts();
      $('add-account').disabled = Boolean(store.state && store.state.active);
    }
  }

  async function selectAccount(uin) {
    toggleAccounts(false);
    $('account-button').focus();
    if (store.state && store.state.account === uin) return;
    const result = await command('api/accounts/select', { uin });
    if (result.ok) {
      resetList();
      toast('已切换档案');
    }
  }

  $('add-account').addEventListener('click', () => {
    toggleAccounts(false);
    startTask('add');
    $('task-title').scrollIntoView({ block: 'nearest' });
  });
  $('account-button').addEventListener('click', () => toggleAccounts());
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !$('account-panel').hidden) {
      toggleAccounts(false);
      $('account-button').focus();
    }
  });
  document.addEventListener('click', (event) => {
    if (!$('account-panel').hidden && !event.target.closest('.account')) toggleAccounts(false);
  });

  // The welcome, or the archive.
  function renderArchiveShell(state, hasArchive) {
    const stats = state.stats || {};
    // The welcome stands in for the archive until the first post exists (or a run fills it).
    const welcome = !hasArchive || (Number(stats.posts) === 0 && !hasFilters() && !state.active);
    show($('welcome'), welcome);
    show($('archive'), !welcome);
    show($('years'), !welcome);
    if (changed('welcome', [Boolean(state.account), state.active])) {
      let title = '把 QQ 空间的说说留在自己的电脑上';
      if (state.active) title = '正在准备第一次备份';
      else if (state.account) title = '这个档案里还没有说说';
      setText($('welcome-title'), title);
      setText($('welcome-text'), state.active
        ? '请用手机 QQ 扫描左侧的二维码，并在手机上确认。登录后，说说会一条条出现在这里。'
        : '用手机 QQ 扫一次码，Velmora 会把你的说说、照片、点赞和评论保存成一份本机档案，随时离线翻看，也能导出成网页。登录凭据只留在内存里，不会写到磁盘。');
      show($('welcome-start'), !state.active);
      setText($('welcome-start'), state.account ? '扫码开始备份' : '扫码开始第一次备份');
    }
  }

  $('welcome-start').addEventListener('click', () => {
    startTask(store.state && store.state.account ? 'update' : 'add');
    $('task-title').scrollIntoView({ block: 'nearest' });
  });

  // The statistics, the chart of posts per year, and the export.
  function renderStats(state, hasArchive) {
    show($('stats'), hasArchive);
    if (!hasArchive) return;
    const stats = state.stats || {};
    if (!changed('stats', stats)) return;
    const rows = [
      ['说说', `${count(stats.posts)} 条`],
      ['最早发布', stats.earliest],
      ['最近发布', stats.latest],
      ['最早互动', stats.earliest_interaction],
      ['时间待确认', `${count(stats.unknown_time)} 条`],
      ['照片', `已保存 ${count(stats.photos_saved)} / 共 ${count(stats.photos_found)} 张`],
      ['未保存', `失败 ${count(stats.photos_failed)} 张 · 待下载 ${count(stats.photos_pending)} 张`],
    ];
    const list = $('stats-list');
    const nodes = [];
    for (const [term, value] of rows) {
      const row = el('div', 'stat');
      row.append(el('dt', null, term), el('dd', null, value === undefined ? '未知' : value));
      nodes.push(row);
    }
    list.replaceChildren(...nodes);
  }

  function drawChart(counts) {
    const chart = $('chart');
    const years = [...counts.keys()].filter((year) => year !== UNKNOWN_YEAR).sort();
    if (years.length === 0) {
      chart.replaceChildren(el('p', 'muted small', '还没有带日期的说说'));
      return;
    }
    const values = years.map((year) => counts.get(year) || 0);
    const max = Math.max(1, ...values);
    const width = 300;
    const height = 150;
    const top = 16;
    const bottom = 20;
    const gap = 4;
    const slot = width / years.length;
    const barWidth = Math.max(2, slot - gap);
    const plot = height - top - bottom;
    const summary = years.map((year, i) => `${year} 年 ${values[i]} 条`).join('，');
    const root = svg('svg', {
      viewBox: `0 0 ${width} ${height}`, class: 'chart-svg', role: 'img',
      'aria-label': `每年说说数量：${summary}`,
    });
    root.append(svg('line', { x1: 0, x2: width, y1: height - bottom + 0.5, y2: height - bottom + 0.5, class: 'chart-axis' }));
    const labelEvery = Math.ceil(years.length / 8);
    years.forEach((year, i) => {
      const value = values[i];
      const barHeight = value === 0 ? 0 : Math.max(2, (plot * value) / max);
      const x = i * slot + (slot - barWidth) / 2;
      const y = height - bottom - barHeight;
      const group = svg('g', { class: 'chart-bar' });
      const rect = svg('rect', { x: x.toFixed(2), y: y.toFixed(2), width: barWidth.toFixed(2), height: barHeight.toFixed(2), rx: 2 });
      rect.append(svg('title', {}, `${year} 年：${value} 条`));
      group.append(rect);
      if (value === max || years.length <= 8) {
        group.append(svg('text', { x: (x + barWidth / 2).toFixed(2), y: (y - 4).toFixed(2), class: 'chart-value' }, value));
      }
      if (i % labelEvery === 0 || i === years.length - 1) {
        group.append(svg('text', { x: (x + barWidth / 2).toFixed(2), y: height - 6, class: 'chart-year' },
          years.length > 8 ? `’${year.slice(2)}` : year));
      }
      root.append(group);
    });
    chart.replaceChildren(root);
  }

  // An export needs an archive, and no task or other export under way.
  function renderExport(state, hasArchive) {
    $('export').disabled = Boolean(state.active) || store.exporting || !hasArchive;
  }

  $('export').addEventListener('click', async () => {
    store.exporting = true;
    $('export').disabled = true;
    setText($('export'), '正在导出…');
    show($('export-path'), false);
    pollSoon();
    const result = await command('api/export');
    store.exporting = false;
    setText($('export'), '导出离线档案');
    if (store.state) $('export').disabled = Boolean(store.state.active);
    if (result.ok) {
      let path = result.data && typeof result.data.output === 'string' ? result.data.output : null;
      if (!path) {
        // The last state may predate the export: ask for the path it left.
        try {
          const fresh = await getJson(`api/state?${stateParams(0, 1)}`);
          path = typeof fresh.output === 'string' ? fresh.output : null;
        } catch (error) {
          path = null;
        }
      }
      store.exportPath = path;
      setText($('export-path'), path ? `已导出到：${path}` : '导出完成，已在浏览器中打开。');
      show($('export-path'), true);
      toast('离线档案已导出');
    }
  });

  // The filters: search, photos only, categories and years. Each change starts the results over.
  const SEARCH_DELAY = 250;

  // Applies a change of the filters. Text typed in the search field and not yet applied goes
  // with it; `sync` puts the filters back into the controls (for changes that did not come from
  // them).
  function setQuery(change, sync = false) {
    let wanted = change;
    if (store.searchTimer && !('search' in change)) wanted = { ...change, search: $('search').value.trim() };
    clearTimeout(store.searchTimer);
    store.searchTimer = 0;
    const next = { ...store.query, ...wanted };
    if (sync) {
      store.query = next;
      syncControls();
    }
    if (queryKey(next) === queryKey()) return;
    store.query = next;
    writeHash();
    resetList();
    if (store.state) {
      renderCategories(store.state, Boolean(store.state.category_counts));
      renderYears(store.state, Boolean(store.state.category_counts));
    }
    pollSoon();
  }

  function syncControls() {
    const search = $('search');
    if (search.value.trim() !== store.query.search) search.value = store.query.search;
    $('photos-only').checked = store.query.photos;
  }

  $('search').addEventListener('input', () => {
    clearTimeout(store.searchTimer);
    store.searchTimer = setTimeout(() => {
      store.searchTimer = 0;
      setQuery({ search: $('search').value.trim() });
    }, SEARCH_DELAY);
  });
  $('search-form').addEventListener('submit', (event) => {
    event.preventDefault();
    clearTimeout(store.searchTimer);
    setQuery({ search: $('search').value.trim() });
  });
  $('photos-only').addEventListener('change', () => setQuery({ photos: $('photos-only').checked }));

  window.addEventListener('hashchange', () => {
    const query = readHash();
    if (queryKey(query) !== queryKey()) setQuery(query, true);
  });

  function renderCategories(state, hasArchive) {
    if (!hasArchive) return;
    const counts = state.category_counts || {};
    const selected = store.query.category;
    if (!changed('categories', [counts, selected])) return;
    const tabs = $('categories');
    const all = CATEGORIES.reduce((sum, [key]) => sum + (Number(counts[key]) || 0), 0);
    const entries = [['', '全部', all], ...CATEGORIES.map(([key, label]) => [key, label, Number(counts[key]) || 0])];
    const nodes = entries.map(([key, label, n]) => {
      const tab = button('tab');
      tab.setAttribute('role', 'tab');
      tab.dataset.category = key;
      tab.setAttribute('aria-selected', String(key === selected));
      tab.setAttribute('aria-controls', 'timeline');
      tab.tabIndex = key === selected ? 0 : -1;
      tab.append(el('span', 'tab-label', label), ' ', el('span', 'tab-count', count(n)));
      return tab;
    });
    tabs.replaceChildren(...nodes);
  }

  $('categories').addEventListener('click', (event) => {
    const tab = event.target.closest('[role="tab"]');
    if (tab) setQuery({ category: tab.dataset.category });
  });

  $('categories').addEventListener('keydown', (event) => {
    const tabs = [...$('categories').querySelectorAll('[role="tab"]')];
    const index = tabs.indexOf(document.activeElement);
    if (index < 0) return;
    let next = -1;
    if (event.key === 'ArrowRight' || event.key === 'ArrowDown') next = (index + 1) % tabs.length;
    else if (event.key === 'ArrowLeft' || event.key === 'ArrowUp') next = (index - 1 + tabs.length) % tabs.length;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = tabs.length - 1;
    if (next < 0) return;
    event.preventDefault();
    const category = tabs[next].dataset.category;
    setQuery({ category });
    const focus = $('categories').querySelector(`[data-category="${category}"]`);
    if (focus) focus.focus();
  });

  // Counts per year are the totals of the state route for each year under the other filters,
  // fetched one at a time after the archive or the filters changed.
  function refreshCounts(state, hasArchive) {
    // The results come first: the server answers one page request at a time.
    if (!hasArchive || store.list.key !== queryKey()) return;
    const revision = archiveRevision(state);
    const filters = { search: store.query.search, category: store.query.category, photos: store.query.photos, year: '' };
    const railKey = JSON.stringify([revision, filters, state.years]);
    if (!hasFilters(filters)) {
      // Without filters the rail's counts are the chart's too.
      updateCounts(store.counts.rail, railKey, filters, state.years, state.active, (values) => {
        renderYearCounts(values);
        store.counts.chart.key = revision;
        drawChart(values);
      });
    } else {
      updateCounts(store.counts.rail, railKey, filters, state.years, state.active, renderYearCounts);
      updateCounts(store.counts.chart, revision, noFilters(), null, state.active, drawChart);
    }
    renderYearCounts(store.counts.rail.values);
  }

  function updateCounts(slot, key, filters, years, busy, done) {
    slot.want = key;
    if (slot.key === key) return;
    if (slot.running) {
      slot.pending = true;
      return;
    }
    // While a collection writes, every request after a write makes the server rebuild its view:
    // the counts are refreshed now and then only.
    const wait = busy ? Math.max(0, slot.at + 20000 - Date.now()) : 0;
    slot.running = true;
    setTimeout(async () => {
      try {
        const values = await fetchCounts(filters, years);
        if (values) {
          slot.values = values;
          slot.key = key;
          done(values);
        }
      } catch (error) {
        // The next state poll tries again.
      }
      slot.at = Date.now();
      slot.running = false;
      if (slot.pending) {
        slot.pending = false;
        if (store.state) refreshCounts(store.state, Boolean(store.state.category_counts));
      }
    }, wait);
  }

  async function fetchCounts(filters, knownYears) {
    let years = knownYears;
    if (!years) {
      const first = await getJson(`api/state?${stateParams(0, 1, filters)}`);
      years = first.years || [];
    }
    const values = new Map();
    for (const year of [...years, UNKNOWN_YEAR]) {
      const page = await getJson(`api/state?${stateParams(0, 1, { ...filters, year })}`);
      values.set(year, Number(page.total) || 0);
    }
    return values;
  }

  function renderYears(state, hasArchive) {
    if (!hasArchive) return;
    const years = state.years || [];
    const selected = store.query.year;
    if (!changed('years', [years, selected])) return;
    const list = $('year-list');
    const entries = [['', '全部年份'], ...years.map((year) => [year, yearLabel(year)]), [UNKNOWN_YEAR, yearLabel(UNKNOWN_YEAR)]];
    // A selected year that the other filters no longer offer stays visible, so it can be cleared.
    if (selected && !years.includes(selected) && selected !== UNKNOWN_YEAR) entries.splice(1, 0, [selected, yearLabel(selected)]);
    const nodes = entries.map(([year, label]) => {
      const item = el('li');
      const choose = button('year');
      choose.dataset.year = year;
      choose.setAttribute('aria-pressed', String(year === selected));
      choose.append(el('span', 'year-label', label), ' ', el('span', 'year-count'));
      item.append(choose);
      if (year === UNKNOWN_YEAR) item.className = 'year-unknown';
      return item;
    });
    list.replaceChildren(...nodes);
    renderYearCounts(store.counts.rail.values);
  }

  // Counts that no longer match the archive or the filters are not shown until they are fetched
  // again.
  function renderYearCounts(values) {
    const fresh = store.counts.rail.key === store.counts.rail.want;
    let sum = 0;
    for (const n of values.values()) sum += n;
    for (const choose of $('year-list').querySelectorAll('button.year')) {
      const year = choose.dataset.year;
      let n = year === '' ? (values.size ? sum : null) : values.get(year);
      if (!fresh) n = null;
      setText(choose.querySelector('.year-count'), n === undefined || n === null ? '' : count(n));
      if (year === UNKNOWN_YEAR) choose.parentElement.hidden = !(n > 0) && store.query.year !== UNKNOWN_YEAR;
    }
  }

  $('year-list').addEventListener('click', (event) => {
    const choose = event.target.closest('button.year');
    if (!choose) return;
    setQuery({ year: choose.dataset.year });
    $('timeline-title').focus({ preventScroll: true });
    $('main').scrollIntoView({ block: 'start' });
    window.scrollTo({ top: 0 });
  });

  // ---- The timeline ------------------------------------------------------------------------
  // The list of posts under the filters: its first page from each state, further pages as it is
  // scrolled, the cards (text, photos, likes and comments) kept while their post is unchanged,
  // and the photo slots with their retry.

  function resetList() {
    store.list = emptyList();
    $('timeline').setAttribute('aria-busy', 'true');
  }

  function receiveFirstPage(state, key) {
    const list = store.list;
    const posts = Array.isArray(state.posts) ? state.posts : [];
    const revision = archiveRevision(state);
    if (list.key !== key) {
      store.list = { key, posts: posts.slice(), total: state.total || 0, ids: new Set(posts.map((p) => p.id)), loading: false, rev: revision };
      renderList(true);
      return;
    }
    const total = state.total || 0;
    if (list.posts.length <= PAGE) {
      const same = list.total === total && list.posts.length === posts.length &&
        posts.every((post, i) => postSig(post) === postSig(list.posts[i]));
      list.rev = revision;
      if (same) return;
      list.posts = posts.slice();
      list.ids = new Set(posts.map((p) => p.id));
      list.total = total;
      renderList(false);
      return;
    }
    // More than one page is shown: the archive changed, so the loaded range is read again.
    if (list.rev !== revision || list.total !== total) {
      list.rev = revision;
      refreshRange(state.active);
    }
  }

  const RANGE_PAGE = 100; // posts per request when the loaded range is refreshed

  function refreshRange(busy) {
    if (store.range.timer) return;
    const wait = busy ? Math.max(0, store.range.at + 10000 - Date.now()) : 0;
    store.range.timer = setTimeout(async () => {
      const key = store.list.key;
      const want = store.list.posts.length;
      const query = { ...store.query };
      const posts = [];
      let total = store.list.total;
      try {
        for (let offset = 0; offset < want; offset += RANGE_PAGE) {
          const page = await getJson(`api/state?${stateParams(offset, RANGE_PAGE, query)}`);
          total = page.total || 0;
          posts.push(...(page.posts || []));
          if (!page.posts || page.posts.length < RANGE_PAGE) break;
        }
        if (store.list.key === key) {
          const ids = new Set();
          store.list.posts = posts.filter((post) => !ids.has(post.id) && ids.add(post.id));
          store.list.ids = ids;
          store.list.total = total;
          renderList(false);
        }
      } catch (error) {
        // The next poll notices the change again.
        store.list.rev = '';
      }
      store.range.at = Date.now();
      store.range.timer = 0;
    }, wait);
  }

  async function loadMore() {
    const list = store.list;
    if (list.loading || list.key === null || list.posts.length >= list.total) return;
    list.loading = true;
    const key = list.key;
    const query = { ...store.query };
    setText($('load-more'), '正在加载…');
    try {
      const page = await getJson(`api/state?${stateParams(list.posts.length, PAGE, query)}`);
      if (store.list === list && list.key === key) {
        const fresh = (page.posts || []).filter((post) => !list.ids.has(post.id));
        for (const post of fresh) list.ids.add(post.id);
        list.posts.push(...fresh);
        list.total = page.total || 0;
        appendCards(fresh, list.posts.length - fresh.length);
        renderListFooter();
      }
    } catch (error) {
      list.loading = false;
      setText($('load-more'), '加载更多');
      setOnline(false, error.status);
      return;
    }
    list.loading = false;
    setText($('load-more'), '加载更多');
    // Still at the end of the list (a tall window): keep filling it.
    if (store.list === list && store.moreVisible) setTimeout(loadMore, 0);
  }

  const observer = new IntersectionObserver((entries) => {
    store.moreVisible = entries.some((entry) => entry.isIntersecting);
    if (store.moreVisible) loadMore();
  }, { rootMargin: '600px 0px' });
  observer.observe($('more'));
  $('load-more').addEventListener('click', loadMore);

  function postSig(post) {
    let sig = store.sigs.get(post);
    if (sig === undefined) {
      sig = JSON.stringify(post);
      store.sigs.set(post, sig);
    }
    return sig;
  }

  // Reconciles the cards with the loaded posts: unchanged posts keep their elements.
  function renderList(fresh) {
    const container = $('timeline');
    const list = store.list;
    const highlight = store.query.search;
    const keep = new Map();
    const nodes = list.posts.map((post, index) => {
      const sig = `${highlight}\u0000${postSig(post)}`;
      let entry = store.cards.get(post.id);
      if (!entry || entry.sig !== sig) {
        if (entry) entry.node.remove();
        entry = { sig, node: card(post) };
      }
      keep.set(post.id, entry);
      setAttr(entry.node, 'aria-posinset', index + 1);
      setAttr(entry.node, 'aria-setsize', list.total);
      return entry.node;
    });
    for (const [id, entry] of store.cards) if (!keep.has(id)) entry.node.remove();
    store.cards = keep;
    let ref = container.firstElementChild;
    for (const node of nodes) {
      if (node === ref) {
        ref = ref.nextElementSibling;
      } else {
        container.insertBefore(node, ref);
      }
    }
    container.setAttribute('aria-busy', 'false');
    renderListFooter();
    // New filters start at the top of their results.
    if (fresh && window.scrollY > 0) window.scrollTo({ top: 0 });
  }

  function appendCards(posts, start) {
    const highlight = store.query.search;
    const fragment = document.createDocumentFragment();
    posts.forEach((post, i) => {
      const node = card(post);
      node.setAttribute('aria-posinset', String(start + i + 1));
      node.setAttribute('aria-setsize', String(store.list.total));
      store.cards.set(post.id, { sig: `${highlight}\u0000${postSig(post)}`, node });
      fragment.append(node);
    });
    $('timeline').append(fragment);
  }

  function renderListFooter() {
    const list = store.list;
    const query = store.query;
    const state = store.state || {};
    const parts = [];
    if (query.year) parts.push(yearLabel(query.year));
    if (query.category) parts.push(CATEGORY_LABEL.get(query.category));
    if (query.search) parts.push(`含“${query.search}”`);
    if (query.photos) parts.push('有照片');
    const shown = list.posts.length;
    let text = `${parts.length ? `${parts.join(' · ')}：` : ''}共 ${count(list.total)} 条`;
    if (shown < list.total) text += `，已显示 ${count(shown)} 条`;
    setText($('result-count'), text);
    const empty = list.total === 0 && list.key !== null;
    show($('list-empty'), empty);
    if (empty) {
      let message;
      if (query.search) message = `没有找到包含“${query.search}”的说说。搜索只看正文，并区分大小写。`;
      else if (hasFilters()) message = '没有符合这些筛选条件的说说。';
      else if (state.active) message = '正在备份，说说会陆续出现在这里…';
      else message = '档案里还没有说说。';
      setText($('list-empty-text'), message);
      show($('clear-filters'), hasFilters());
    }
    show($('more'), shown < list.total);
  }

  // An empty result offers the way back to all posts.
  $('clear-filters').addEventListener('click', () => {
    setQuery(noFilters(), true);
    $('search').focus();
  });

  // A post card: its head, the text with mentions, emoji and the search marked, the photos or
  // their slots, the likes and the comments.
  function personNode(person, prefix = '') {
    const node = el('span', 'person', prefix + personName(person));
    const uin = person && person.uin !== undefined && person.uin !== null ? String(person.uin) : '';
    node.title = isDigits(uin, 20) ? `QQ：${uin}` : 'QQ号未取得';
    return node;
  }

  function appendText(parent, text, highlight) {
    if (!highlight) {
      parent.append(text);
      return;
    }
    let from = 0;
    for (;;) {
      const at = text.indexOf(highlight, from);
      if (at < 0) break;
      if (at > from) parent.append(text.slice(from, at));
      parent.append(el('mark', null, highlight));
      from = at + highlight.length;
    }
    if (from < text.length) parent.append(text.slice(from));
  }

  function richText(parent, tokens, highlight) {
    for (const token of Array.isArray(tokens) ? tokens : []) {
      if (token.type === 'text') {
        appendText(parent, String(token.text), highlight);
      } else if (token.type === 'mention') {
        parent.append(personNode({ uin: token.uin, nickname: token.nickname }, '@'));
      } else if (token.type === 'emoji' && /^e[0-9]{1,8}$/.test(token.code)) {
        const img = el('img', 'qq-emoji');
        img.alt = '[表情]';
        img.width = 20;
        img.height = 20;
        img.loading = 'lazy';
        img.decoding = 'async';
        img.addEventListener('error', () => img.replaceWith(el('span', 'emoji-missing', '〔表情〕')));
        img.src = `emoji/${token.code}`;
        parent.append(img);
      }
    }
  }

  function card(post) {
    const state = store.state || {};
    const article = el('article', 'post');
    article.dataset.id = post.id;
    article.dataset.category = post.category;
    article.tabIndex = -1;

    // Head: author, date with its basis, category.
    const head = el('header', 'post-head');
    const author = post.author && Object.keys(post.author).length ? post.author
      : { uin: post.category === 'posts' ? state.account : '', nickname: post.category === 'posts' ? state.nickname : '' };
    const name = personName(author);
    head.append(avatarNode(author.uin === undefined || author.uin === null ? '' : String(author.uin), name, 'md'));
    const who = el('div', 'post-who');
    const nameNode = personNode(author);
    nameNode.classList.add('post-author');
    nameNode.id = `a-${post.id}`;
    who.append(nameNode);
    const when = el('div', 'post-when');
    const time = el('time', 'post-date', post.date);
    if (post.sort_time > 0) time.dateTime = new Date(post.sort_time * 1000).toISOString();
    time.id = `d-${post.id}`;
    when.append(time);
    const basis = el('span', `basis basis-${post.time_basis}`, BASIS[post.time_basis] || '');
    if (post.time_basis === 'interaction') basis.title = '没有发布时间，以最早的互动时间代替';
    when.append(basis);
    who.append(when);
    head.append(who);
    head.append(el('span', `badge badge-${post.category}`, CATEGORY_LABEL.get(post.category) || post.category));
    article.append(head);
    article.setAttribute('aria-labelledby', `a-${post.id} d-${post.id}`);

    if (post.title) article.append(el('h3', 'post-title', post.title));

    // Text with mentions, emoji and the search highlighted.
    if (post.content) {
      const text = el('p', 'post-text');
      richText(text, post.content_tokens, store.query.search);
      article.append(text);
      const lines = post.content.split('\n').length;
      if (post.content.length > 320 || lines > 9) {
        text.classList.add('is-clamped');
        text.id = `t-${post.id}`;
        const more = button('link-button', '展开全文');
        more.setAttribute('aria-expanded', 'false');
        more.setAttribute('aria-controls', text.id);
        more.addEventListener('click', () => {
          const open = text.classList.toggle('is-clamped') === false;
          more.setAttribute('aria-expanded', String(open));
          setText(more, open ? '收起' : '展开全文');
        });
        article.append(more);
      }
    } else if (!post.media || post.media.length === 0) {
      article.append(el('p', 'post-text muted', '（没有文字）'));
    }

    if (Array.isArray(post.media) && post.media.length) article.append(photoGrid(post));

    const social = socialBlock(post);
    if (social) article.append(social);
    return article;
  }

  function photoGrid(post) {
    const state = store.state || {};
    const running = new Set(state.media_running || []);
    const queued = new Set(state.media_queued || []);
    const grid = el('div', `photos photos-${Math.min(post.media.length, 3)}`);
    const total = post.media.length;
    post.media.forEach((item, i) => {
      if (item.state === 'saved' && isId(item.id)) {
        const open = button('photo', null, `查看照片 ${i + 1}/${total}`);
        open.dataset.media = item.id;
        const img = el('img');
        img.alt = '';
        img.loading = 'lazy';
        img.decoding = 'async';
        const w = Number(item.width) > 0 ? Number(item.width) : 400;
        const h = Number(item.height) > 0 ? Number(item.height) : 400;
        img.width = w;
        img.height = h;
        if (total === 1) {
          // A single photo keeps its own shape, within bounds.
          open.classList.add('photo-single');
          open.style.aspectRatio = `${Math.min(Math.max(w / h, 0.5), 2.2)}`;
        }
        img.src = `media/${item.id}?thumb=1${isSha(item.sha256) ? `&v=${item.sha256}` : ''}`;
        open.append(img);
        grid.append(open);
        return;
      }
      const slot = el('div', `photo-slot is-${item.state}`);
      slot.append(el('span', 'slot-icon', item.state === 'failed' ? '!' : '…'));
      slot.lastChild.setAttribute('aria-hidden', 'true');
      slot.append(el('span', 'slot-label', item.state === 'failed' ? '图片未能保存' : '图片尚未保存'));
      const reason = item.state === 'failed' ? failureReason(item) : '';
      if (reason) {
        const why = el('span', 'slot-reason', reason);
        why.title = reason;
        slot.append(why);
      }
      if (isId(item.id)) {
        slot.dataset.slot = item.id;
        const retry = button('button button-small', '重试', `重试第 ${i + 1} 张照片`);
        retry.dataset.retry = item.id;
        slot.append(retry);
        updateSlot(slot, state, running, queued);
      }
      grid.append(slot);
    });
    return grid;
  }

  // A photo that is not saved: its download state during a back-fill, and whether a retry can
  // be asked for now.
  function updateSlot(slot, state, running, queued) {
    const id = slot.dataset.slot;
    const busy = running.has(id) ? '正在下载…' : queued.has(id) ? '排队等待下载…' : '';
    const label = slot.querySelector('.slot-label');
    setText(label, busy || (slot.classList.contains('is-failed') ? '图片未能保存' : '图片尚未保存'));
    const retry = slot.querySelector('button[data-retry]');
    show(retry, !busy);
    retry.disabled = Boolean(state.active);
    if (!state.active) setText(retry, '重试');
  }

  function renderSlots(state) {
    const running = new Set(state.media_running || []);
    const queued = new Set(state.media_queued || []);
    if (!changed('slots', [state.active, [...running].sort(), [...queued].sort()])) return;
    for (const slot of $('timeline').querySelectorAll('[data-slot]')) updateSlot(slot, state, running, queued);
  }

  function socialBlock(post) {
    const likes = Array.isArray(post.likes) ? post.likes : [];
    const comments = Array.isArray(post.comments) ? post.comments : [];
    const likeCount = Math.max(Number(post.like_count) || 0, likes.length);
    const commentCount = Math.max(Number(post.comment_count) || 0, comments.length);
    if (likeCount === 0 && commentCount === 0) return null;
    const block = el('footer', 'social');
    if (likeCount > 0) {
      const line = el('p', 'likes');
      line.append(el('span', 'heart', '♥'));
      line.lastChild.setAttribute('aria-hidden', 'true');
      const shown = likes.slice(0, 12);
      shown.forEach((person, i) => {
        if (i > 0) line.append('、');
        line.append(personNode(person));
      });
      if (shown.length === 0) line.append(`${count(likeCount)} 人觉得很赞`);
      else if (likeCount > shown.length) line.append(` 等 ${count(likeCount)} 人觉得很赞`);
      else line.append(' 觉得很赞');
      block.append(line);
    }
    if (comments.length > 0) {
      const list = el('ul', 'comments');
      list.setAttribute('aria-label', `评论 ${commentCount} 条`);
      const limit = 5;
      comments.forEach((comment, i) => {
        const item = commentNode(comment, false);
        if (i >= limit) item.hidden = true;
        list.append(item);
      });
      block.append(list);
      if (comments.length > limit) {
        const more = button('link-button', `展开全部 ${comments.length} 条评论`);
        more.setAttribute('aria-expanded', 'false');
        more.addEventListener('click', () => {
          for (const item of list.children) item.hidden = false;
          more.remove();
        });
        block.append(more);
      }
    }
    if (commentCount > comments.length) {
      block.append(el('p', 'muted small', comments.length
        ? `共 ${count(commentCount)} 条评论，已保存 ${count(comments.length)} 条`
        : `${count(commentCount)} 条评论（内容未取得）`));
    }
    return block;
  }

  function commentNode(comment, isReply) {
    const item = el('li', isReply ? 'reply' : 'comment');
    const line = el('p', 'comment-line');
    line.append(personNode(comment));
    if (isReply && comment.reply_to && typeof comment.reply_to === 'object') {
      line.append(' 回复 ', personNode(comment.reply_to));
    } else if (isReply) {
      line.append(' 回复');
    }
    line.append('：');
    const text = el('span', 'comment-text');
    richText(text, comment.content_tokens, '');
    line.append(text);
    const when = commentTime(comment.time);
    if (when) line.append(el('time', 'comment-time', when));
    item.append(line);
    const replies = Array.isArray(comment.replies) ? comment.replies : [];
    if (!isReply && replies.length) {
      const nested = el('ul', 'replies');
      for (const reply of replies) nested.append(commentNode(reply, true));
      item.append(nested);
    }
    return item;
  }

  $('timeline').addEventListener('click', (event) => {
    const retry = event.target.closest('button[data-retry]');
    if (retry) {
      retryPhoto(retry);
      return;
    }
    const photo = event.target.closest('button[data-media]');
    if (photo) openViewer(photo.dataset.media, photo);
  });

  async function retryPhoto(control) {
    control.disabled = true;
    setText(control, '正在重试…');
    const result = await command('api/media/retry', { id: control.dataset.retry });
    // A back-fill of one photo can end between two polls: the slots are brought up to date at
    // the next state whatever it says.
    store.seen.slots = '';
    if (result.ok) {
      toast(result.data && result.data.ok === false ? '这张照片已经保存，或已不在档案里' : '正在重新下载这张照片…');
    } else {
      control.disabled = false;
      setText(control, '重试');
    }
  }

  // ---- The viewer --------------------------------------------------------------------------
  // The photo dialog: the saved photos of the loaded posts in order, stepping past the last one
  // into the next page, zoom, and the keys.

  function savedPhotos() {
    const items = [];
    for (const post of store.list.posts) {
      const media = Array.isArray(post.media) ? post.media : [];
      for (const item of media) {
        if (item.state === 'saved' && isId(item.id)) items.push({ item, post });
      }
    }
    return items;
  }

  function openViewer(id, opener) {
    store.viewer.items = savedPhotos();
    store.viewer.index = Math.max(0, store.viewer.items.findIndex((entry) => entry.item.id === id));
    store.viewer.opener = opener;
    setZoom(false);
    showPhoto();
    const dialog = $('viewer');
    if (!dialog.open) dialog.showModal();
    $('viewer-close').focus();
  }

  function photoUrl(item) {
    return `media/${item.id}${isSha(item.sha256) ? `?v=${item.sha256}` : ''}`;
  }

  function showPhoto() {
    const entry = store.viewer.items[store.viewer.index];
    if (!entry) return;
    const img = $('viewer-img');
    const { item, post } = entry;
    img.src = photoUrl(item);
    if (Number(item.width) > 0 && Number(item.height) > 0) {
      img.width = Number(item.width);
      img.height = Number(item.height);
    } else {
      img.removeAttribute('width');
      img.removeAttribute('height');
    }
    const n = store.viewer.items.length;
    const more = store.list.posts.length < store.list.total;
    const position = `${store.viewer.index + 1} / ${n}${more ? '+' : ''}`;
    img.alt = `${personName(post.author)} ${post.date} 的照片`;
    setText($('viewer-title'), `照片 ${position} · ${post.date}`);
    $('viewer-prev').disabled = store.viewer.index === 0;
    $('viewer-next').disabled = store.viewer.index >= n - 1 && !more;
    const next = store.viewer.items[store.viewer.index + 1];
    if (next) new Image().src = photoUrl(next.item);
  }

  async function stepPhoto(delta) {
    let index = store.viewer.index + delta;
    if (index >= store.viewer.items.length && store.list.posts.length < store.list.total) {
      // Past the last loaded photo: load the next page of results and go on there.
      const before = store.viewer.items.length;
      await loadMore();
      store.viewer.items = savedPhotos();
      if (store.viewer.items.length === before) return;
    }
    index = Math.min(Math.max(index, 0), store.viewer.items.length - 1);
    if (index === store.viewer.index) return;
    store.viewer.index = index;
    setZoom(false);
    showPhoto();
  }

  // Zoomed: the photo at its own size, or twice the fitted size when that is larger; the stage
  // scrolls.
  function setZoom(on) {
    const img = $('viewer-img');
    const stage = $('viewer-stage');
    if (on) {
      const fitted = img.getBoundingClientRect();
      const natural = img.naturalWidth || fitted.width;
      const width = Math.max(natural, fitted.width * 2);
      img.style.width = `${Math.round(width)}px`;
    } else {
      img.style.width = '';
    }
    stage.classList.toggle('is-zoomed', on);
    if (on) {
      stage.scrollTo((stage.scrollWidth - stage.clientWidth) / 2, (stage.scrollHeight - stage.clientHeight) / 2);
    }
    $('viewer-zoom').setAttribute('aria-pressed', String(on));
    setText($('viewer-zoom'), on ? '适应窗口' : '放大');
  }

  $('viewer-prev').addEventListener('click', () => stepPhoto(-1));
  $('viewer-next').addEventListener('click', () => stepPhoto(1));
  $('viewer-close').addEventListener('click', () => $('viewer').close());
  $('viewer-zoom').addEventListener('click', () => setZoom(!$('viewer-stage').classList.contains('is-zoomed')));
  $('viewer-img').addEventListener('click', () => setZoom(!$('viewer-stage').classList.contains('is-zoomed')));
  $('viewer').addEventListener('keydown', (event) => {
    if (event.key === 'ArrowLeft') {
      event.preventDefault();
      stepPhoto(-1);
    } else if (event.key === 'ArrowRight') {
      event.preventDefault();
      stepPhoto(1);
    } else if (event.key === '+' || event.key === '=') {
      setZoom(true);
    } else if (event.key === '-') {
      setZoom(false);
    }
  });
  $('viewer').addEventListener('close', () => {
    $('viewer-img').removeAttribute('src');
    if (store.viewer.opener && store.viewer.opener.isConnected) store.viewer.opener.focus();
  });
  // A click on the backdrop closes the viewer.
  $('viewer').addEventListener('click', (event) => {
    if (event.target === $('viewer')) $('viewer').close();
  });

  // ---- Start -------------------------------------------------------------------------------
  // The filters come from the fragment; the first poll brings everything else.

  store.query = readHash();
  syncControls();
  resetList();
  poll();

  // ==== Exports of the selected account: list, open, remove ====================================
  // A dialog lists the exports the server finds for the selected account (newest first); each
  // opens in the browser (its viewer when it has one) or is removed after a confirmation. What an
  // opening did (opened, or the path to open by hand) is said in the dialog and as a notice.

  const exportsUi = { items: [], pending: null, opener: null };

  function bytesText(bytes) {
    const n = Number.isFinite(bytes) ? bytes : 0;
    if (n < 1024) return `${n} B`;
    const units = ['KB', 'MB', 'GB', 'TB'];
    let value = n / 1024;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
  }

  function exportDate(item) {
    const date = new Date(item.created_at);
    return Number.isNaN(date.getTime()) ? item.name : displayDate(date);
  }

  // Says what opening an export did; the answer of the open commands carries it.
  function reportOpened(data) {
    if (!data || typeof data.message !== 'string') return;
    if ($('exports-dialog').open) setText($('exports-status'), data.message);
    toast(data.message, !data.opened);
  }

  async function loadExports() {
    let answer;
    try {
      answer = await getJson('api/exports');
    } catch (error) {
      setText($('exports-status'), '无法读取导出记录，请稍后再试。');
      return;
    }
    exportsUi.items = Array.isArray(answer.exports) ? answer.exports : [];
    if ($('exports-status').textContent === '正在读取导出记录…') setText($('exports-status'), '');
    renderExports();
  }

  function renderExports() {
    const rows = exportsUi.items.map((item) => {
      const row = el('tr');
      const when = el('th', 'exports-when', exportDate(item));
      when.scope = 'row';
      row.append(when,
        el('td', null, item.kind === 'run' ? '备份后自动导出' : '手动导出'),
        el('td', 'exports-number', `${count(item.posts)} 条`),
        el('td', 'exports-number', `${count(item.photos)} 张`),
        el('td', 'exports-number', bytesText(item.bytes)));
      const cell = el('td');
      const actions = el('div', 'exports-actions');
      cell.append(actions);
      const open = button('button button-small', '打开');
      open.addEventListener('click', () => openListedExport(item));
      const remove = button('button button-small button-danger', '删除');
      remove.addEventListener('click', () => confirmRemoval(item, remove));
      actions.append(open, remove);
      row.append(cell);
      return row;
    });
    $('exports-rows').replaceChildren(...rows);
    show($('exports-table'), rows.length > 0);
    show($('exports-empty'), rows.length === 0);
  }

  async function openListedExport(item) {
    setText($('exports-status'), '正在打开…');
    const result = await command('api/exports/open', { name: item.name });
    if (result.ok) reportOpened(result.data);
    else setText($('exports-status'), result.data && result.data.error ? result.data.error : '没有打开');
  }

  function confirmRemoval(item, opener) {
    exportsUi.pending = item;
    exportsUi.opener = opener;
    setText($('exports-confirm-text'),
      `将删除 ${exportDate(item)} 的导出（${count(item.posts)} 条说说、${count(item.photos)} 张照片，` +
      `占用 ${bytesText(item.bytes)}），文件夹 ${item.name} 会被整个移除。档案本身不受影响。`);
    $('exports-confirm').showModal();
    $('exports-confirm-cancel').focus();
  }

  async function removePending() {
    const item = exportsUi.pending;
    exportsUi.pending = null;
    $('exports-confirm').close();
    if (!item) return;
    const result = await command('api/exports/remove', { name: item.name });
    if (result.ok) {
      setText($('exports-status'), `已删除 ${exportDate(item)} 的导出。`);
      toast('导出已删除');
    } else if (result.data && result.data.error) {
      setText($('exports-status'), result.data.error);
    }
    await loadExports();
    const first = $('exports-rows').querySelector('button');
    (first || $('exports-close')).focus();
  }

  $('exports-manage').addEventListener('click', () => {
    // Sizes come from walking every folder: with many large exports that takes a moment.
    setText($('exports-status'), '正在读取导出记录…');
    $('exports-rows').replaceChildren();
    show($('exports-table'), false);
    show($('exports-empty'), false);
    $('exports-dialog').showModal();
    loadExports();
  });
  $('exports-close').addEventListener('click', () => $('exports-dialog').close());
  $('exports-dialog').addEventListener('close', () => $('exports-manage').focus());
  $('exports-confirm-cancel').addEventListener('click', () => $('exports-confirm').close());
  $('exports-confirm-remove').addEventListener('click', removePending);
  $('exports-confirm').addEventListener('close', () => {
    exportsUi.pending = null;
    if (exportsUi.opener && exportsUi.opener.isConnected) exportsUi.opener.focus();
  });
  // ==== end of the exports block ===============================================================
})();
