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
  // The words before a card's date: what the date is. An undated card says so once.
  const BASIS = {
    published: '发布于',
    interaction: '最早互动于',
    unknown: '',
  };
  const OUTCOME = {
    completed: '上次备份已完成',
    paused: '上次备份已暂停，断点已保存',
    failed: '上次备份中断，已有成果已保存',
  };
  const RETRY_OUTCOME = {
    completed: '照片重试已结束',
    paused: '照片重试已停止',
    failed: '照片重试未完成',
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

  const noFilters = () => ({ search: '', year: '', month: '', category: '', photos: false, unsaved: false, person: '' });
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
    api: { forgiving: false },   // what the server offers beyond the basic routes (seen in a state)
    lastChange: '',              // what the last filter change was ('search' while one is typed)
    memories: { key: null, data: null, all: false, at: 0 },
    people: { key: null, items: [], total: 0, q: '' },
    view: 'timeline',            // 'timeline' or 'people' 
    // The timeline.
    list: emptyList(),           // the posts loaded under the filters
    cards: new Map(),            // post id -> {sig, node}
    sigs: new WeakMap(),         // post -> its JSON, made once per post object
    range: { timer: 0, at: 0 },  // the refresh of more than one loaded page
    moreVisible: false,          // the end of the list is near the viewport
    // The viewer.
    viewer: { items: [], index: 0, opener: null, total: null, zoom: { scale: 1, x: 0, y: 0 } },
    run: { active: false, posts: 0 }, // the archive's posts when the running task began
    eventsAll: false,            // the whole event list, not its newest entries
    // The toast and the dates.
    toastTimer: 0,
    single: null,                // the post shown on its own in the band
    facets: null,                // {key, value}: the counts the server gave for these filters
    personNames: new Map(),
    matches: new Map(),          // post id -> where the search matched it (comment, reply, name, text)      // QQ number -> nickname, from the people list and the cards
    shanghai: null,              // the date format, made on first use (it loads time-zone data)
  };

  function changed(part, value) {
    const sig = typeof value === 'string' ? value : JSON.stringify(value);
    if (store.seen[part] === sig) return false;
    store.seen[part] = sig;
    return true;
  }

  function queryKey(query = store.query) {
    return JSON.stringify([query.search, query.year, query.month, query.category, query.photos,
      query.unsaved, query.person]);
  }

  // The filters as URL parameters, for the state route and for the fragment alike. The search
  // box is forgiving (`q`) where the server knows it, else the exact `search`; the fragment
  // always names it `search`.
  function filterParams(query, forServer = false) {
    const params = new URLSearchParams();
    if (query.search) params.set(forServer && store.api.forgiving ? 'q' : 'search', query.search);
    if (query.year) params.set('year', query.year);
    if (query.year && query.month) params.set('month', query.month);
    if (query.category) params.set('category', query.category);
    if (query.photos) params.set('photos', '1');
    if (query.unsaved) params.set('unsaved', '1');
    if (query.person) params.set('person', query.person);
    return params;
  }

  // Page requests also ask for the counts that follow the filters (a server without them
  // ignores the parameter).
  function stateParams(offset, limit, query = store.query) {
    const params = filterParams(query, true);
    params.set('facets', '1');
    params.set('limit', String(limit));
    params.set('offset', String(offset));
    return params.toString();
  }

  // The filters live in the URL fragment, so a reload keeps them, and every change is a step
  // of the history, so Back undoes it.
  function readHash() {
    const params = new URLSearchParams(location.hash.slice(1));
    const category = params.get('category') || '';
    const month = params.get('month') || '';
    const person = params.get('person') || '';
    return {
      search: params.get('search') || '',
      year: params.get('year') || '',
      month: /^(?:[1-9]|1[0-2])$/.test(month) ? month : '',
      category: CATEGORY_LABEL.has(category) ? category : '',
      photos: params.get('photos') === '1',
      unsaved: params.get('unsaved') === '1',
      person: isDigits(person, 15) ? person : '',
    };
  }

  // `push` adds a step to the history; `replace` amends the current one (a search being typed
  // stays one step; the page's own corrections are no step at all).
  function writeHash(mode) {
    const text = filterParams(store.query).toString();
    const url = text ? `#${text}` : location.pathname + location.search;
    if ((text ? `#${text}` : '') === location.hash) return;
    if (mode === 'push') history.pushState(null, '', url);
    else history.replaceState(null, '', url);
  }

  function hasFilters(query = store.query) {
    return Boolean(query.search || query.year || query.category || query.photos || query.unsaved ||
      query.person);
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
    // A server that counts facets also searches forgivingly; the first such state switches the
    // search box over (and asks again when a search was sent the exact way).
    if (state.facets && !store.api.forgiving) {
      store.api.forgiving = true;
      if (store.query.search) {
        resetList();
        pollSoon();
        return;
      }
    }
    if (key === queryKey()) {
      absorb(state);
      if (state.facets) store.facets = { key, value: state.facets, saved: state.saved_photos || null };
    }
    const hasArchive = Boolean(state.account) && Object.prototype.hasOwnProperty.call(state, 'category_counts');
    if (previous && previous.account !== state.account) accountChanged(previous.account);

    renderAccount(state);
    renderArchiveShell(state, hasArchive);
    renderTask(state, hasArchive);
    renderExport(state, hasArchive);
    renderStats(state, hasArchive);
    if (key === queryKey()) receiveFirstPage(state, key);
    renderSlots(state);
    renderCategories(state, hasArchive);
    renderYears(state, hasArchive);
    refreshCounts(state, hasArchive);
    renderFilterNote();
    renderMemories(state, hasArchive);
  }

  // What a page of posts tells beyond the posts: where the search matched, people's names.
  function absorb(page) {
    if (page.matches && typeof page.matches === 'object') {
      for (const [id, kinds] of Object.entries(page.matches)) store.matches.set(id, kinds);
    }
    for (const post of Array.isArray(page.posts) ? page.posts : []) {
      for (const person of [...(post.likes || []), ...(post.comments || [])]) {
        if (person && person.uin && person.nickname) store.personNames.set(String(person.uin), String(person.nickname));
      }
    }
  }

  // Another archive: the filters of the last one mean nothing here, so they go (and the notice
  // says so), as do its memories and people.
  function accountChanged(before) {
    const had = hasFilters();
    store.memories = { key: null, data: null, all: false, at: 0 };
    store.people = { key: null, items: [], total: 0, q: '' };
    if (had) {
      setQuery(noFilters(), true, 'replace');
      if (before) toast('已切换档案，搜索和筛选已清除');
    } else {
      resetList();
    }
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

  // The controller's first message promises saved memories; before anything is saved it would
  // promise what is not there.
  const IDLE_MESSAGE = '已保存的回忆随时可看';

  function taskMessage(state, hasArchive) {
    const saved = hasArchive && Number((state.stats || {}).posts) > 0;
    if (!state.active && state.message === IDLE_MESSAGE && !saved) {
      return state.account ? '这个档案里还没有说说，扫码备份后就能在这里翻看。' : '还没有备份。用手机 QQ 扫一次码就能开始。';
    }
    return state.message;
  }

  function renderTask(state, hasArchive) {
    const phase = state.phase;
    const active = Boolean(state.active);
    // One photo retried (a back-fill) keeps the panel as it is: a line says what it does.
    const backfill = active && state.mode === 'backfill' && phase !== 'stopping';
    setText($('task-message'), backfill ? '' : taskMessage(state, hasArchive));
    show($('task-message'), !backfill);
    show($('backfill'), backfill);
    if (backfill) {
      const progress = state.progress || {};
      const total = Number(progress.total) || 0;
      setText($('backfill'), total > 1
        ? `正在重新下载 ${count(total)} 张照片（${count(progress.done || 0)}/${count(total)}）…`
        : '正在重新下载 1 张照片…');
    }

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
    show($('progress'), running && !backfill);
    if (running && !backfill) renderProgress(state.progress || {});

    // Settings and commands. Before the first archive the welcome's button is the one start.
    $('start-form').classList.toggle('is-login', login);
    const firstRun = !hasArchive || !(Number((state.stats || {}).posts) > 0);
    show($('start'), !active && !(firstRun && !$('welcome').hidden));
    setText($('start'), hasArchive ? '扫码更新备份' : '扫码开始备份');
    show($('stop'), running && !backfill);
    $('stop').disabled = phase === 'stopping';
    setText($('stop'), phase === 'stopping' ? '正在停止…' : '停止');
    const idleWithAccount = !active && Boolean(state.account);
    show($('relogin'), idleWithAccount);
    show($('upgrade'), idleWithAccount && hasArchive);
    show($('settings'), !running);
    show($('account-actions'), idleWithAccount);
    if (!active && changed('mode', state.mode)) {
      const mode = ['collect', 'backup', 'deep'].includes(state.mode) ? state.mode : 'collect';
      const radio = document.querySelector(`input[name="mode"][value="${mode}"]`);
      if (radio) radio.checked = true;
    }

    // Outcome of the last task.
    // A photo retried is no backup: its end does not read as the last backup's.
    const words = state.mode === 'backfill' ? RETRY_OUTCOME : OUTCOME;
    const outcome = !active && (state.outcome || phase === 'error') ? (words[state.outcome] || '上次任务未完成') : '';
    show($('outcome'), Boolean(outcome));
    setText($('outcome-text'), outcome);
    $('outcome').classList.toggle('is-error', phase === 'error');
    const output = typeof state.output === 'string' && state.output ? state.output : store.exportPath;
    show($('output-path'), Boolean(output) && Boolean(outcome));
    setText($('output-path'), output ? `导出位置：${output}` : '');
    show($('open-export'), Boolean(output) && Boolean(outcome));

    renderDeepScan(state, hasArchive);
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

  // What a segment of the deep scan does, in plain words; its own label stays in the detail.
  function deepPlain(label) {
    const text = String(label || '');
    let match;
    if (text.startsWith('顺序分页')) return '按顺序一页页翻看历史动态';
    if ((match = /^([0-9]{4})年(上|下)半年/.exec(text))) return `查看 ${match[1]} 年${match[2]}半年的动态`;
    if ((match = /^时间游标 ([0-9]{4})-([0-9]{2})/.exec(text))) return `从 ${match[1]} 年 ${Number(match[2])} 月往前翻找`;
    if (/^(稀疏深扫|加密|深层|超细|远端)/.test(text)) return '跳到历史更深处，找回可能漏掉的动态';
    if (/^(set|scope)=/.test(text)) return '换一种列表方式再查一遍';
    if (text === '全部分段已扫描') return '所有分段都已查过';
    if (text === '等待失败分段重试') return '有几段没查成，下次再试';
    return text;
  }

  // The posts of the archive when the running task began: what it found since is "new".
  function noteRunStart(state) {
    const posts = Number((state.stats || {}).posts) || 0;
    if (state.active && !store.run.active) store.run.posts = posts;
    store.run.active = Boolean(state.active);
    return Math.max(0, posts - store.run.posts);
  }

  function renderDeepScan(state, hasArchive) {
    const deep = state.deep_scan;
    const fresh = hasArchive ? noteRunStart(state) : 0;
    const box = $('deep-scan');
    show(box, Boolean(deep));
    if (!deep) return;
    const scanning = Boolean(state.active) && state.mode === 'deep' && state.phase === 'collecting';
    const earliest = (state.stats || {}).earliest;
    if (!changed('deep', [deep, scanning, fresh, earliest, state.active])) return;
    const total = Number(deep.total) || 0;
    const segment = Math.min(Number(deep.segment) || 0, total);
    const plain = deep.complete ? '深度扫描已全部完成' : deepPlain(deep.label);
    const found = [`本次新增 ${count(fresh)} 条说说`];
    if (earliest && earliest !== '未知') found.push(`已找到最早 ${String(earliest).slice(0, 4)} 年的说说`);
    setText($('deep-plain'), scanning ? `正在${plain}。${found.join('，')}。` : plain);
    setText($('deep-label'), deep.complete ? '' : `当前分段：${deep.label || ''}`);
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
    // Paused or stopped: the checkpoint is where the next deep scan goes on.
    const resumes = !state.active && !deep.complete;
    show($('deep-next'), resumes);
    setText($('deep-next'), resumes
      ? `下次深度扫描会从第 ${count(Math.min(segment + 1, total))} 段接着扫，已查过的分段不会重来。` : '');
  }

  // The newest events first. The log never scrolls inside the sidebar: closed, it shows its
  // newest lines (the others stay in it for a screen reader), open, all of them.
  const EVENTS_SHOWN = 8;

  function renderEvents(events) {
    const first = events[0];
    const last = events[events.length - 1];
    if (!changed('events', [events.length, first, last, store.eventsAll])) return;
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
    list.parentElement.classList.toggle('is-closed', !store.eventsAll && events.length > EVENTS_SHOWN);
    setText($('event-count'), events.length ? `（${events.length}）` : '');
    show($('events-box'), events.length > 0);
    const all = $('events-all');
    show(all, events.length > EVENTS_SHOWN);
    all.setAttribute('aria-expanded', String(store.eventsAll));
    setText(all, store.eventsAll ? '只看最近几条' : `显示全部 ${events.length} 条记录`);
  }

  $('events-all').addEventListener('click', () => {
    store.eventsAll = !store.eventsAll;
    if (store.state) renderEvents(store.state.events || []);
  });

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
    ];
    const list = $('stats-list');
    const nodes = [];
    for (const [term, value] of rows) {
      const row = el('div', 'stat');
      row.append(el('dt', null, term), el('dd', null, value === undefined ? '未知' : value));
      nodes.push(row);
    }
    // The unsaved photos: their count opens the list of the posts that hold them.
    const unsaved = el('div', 'stat');
    const value = el('dd');
    const failed = Number(stats.photos_failed) || 0;
    const pending = Number(stats.photos_pending) || 0;
    if (failed > 0) {
      const open = button('link-button stat-link', `失败 ${count(failed)} 张`);
      open.addEventListener('click', () => openUnsaved());
      value.append(open);
    } else {
      value.append(`失败 ${count(failed)} 张`);
    }
    value.append(` · 待下载 ${count(pending)} 张`);
    unsaved.append(el('dt', null, '未保存'), value);
    nodes.push(unsaved);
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
    // Each bar is also a button over the picture: a click (or Enter) on it selects its year.
    const hits = el('div', 'chart-hits');
    hits.style.gridTemplateColumns = `repeat(${years.length}, minmax(0, 1fr))`;
    years.forEach((year, i) => {
      const pick = button('chart-hit', null, `${year} 年 ${values[i]} 条，只看这一年`);
      pick.dataset.year = year;
      pick.setAttribute('aria-pressed', String(store.query.year === year));
      hits.append(pick);
    });
    chart.replaceChildren(root, hits);
  }

  $('chart').addEventListener('click', (event) => {
    const pick = event.target.closest('button.chart-hit');
    if (!pick) return;
    const year = store.query.year === pick.dataset.year ? '' : pick.dataset.year;
    setQuery({ year, month: '' });
    for (const other of $('chart').querySelectorAll('button.chart-hit')) {
      other.setAttribute('aria-pressed', String(other.dataset.year === store.query.year));
    }
  });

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
  const SEARCH_DELAY = 120;

  // Applies a change of the filters. Text typed in the search field and not yet applied goes
  // with it; `sync` puts the filters back into the controls (for changes that did not come from
  // them).
  // `mode` says what the change is to the history: 'push' a step of its own (Back undoes it),
  // 'replace' an amendment of the current step, 'none' a step already taken (Back, Forward).
  function setQuery(change, sync = false, mode = 'push') {
    let wanted = change;
    if (store.searchTimer && !('search' in change)) wanted = { ...change, search: $('search').value.trim() };
    clearTimeout(store.searchTimer);
    store.searchTimer = 0;
    const before = queryKey();
    const next = { ...store.query, ...wanted };
    if (!next.year) next.month = '';
    store.query = next;
    if (sync) syncControls();
    if (queryKey(next) === before) return;
    // A search being typed is one step, however many keystrokes it takes.
    const kind = Object.keys(change).length === 1 && 'search' in change ? 'search' : 'other';
    if (mode !== 'none') writeHash(mode === 'push' && kind === 'search' && store.lastChange === 'search' ? 'replace' : mode);
    store.lastChange = mode === 'none' ? '' : kind;
    resetList();
    if (store.state) {
      const hasArchive = Boolean(store.state.category_counts);
      renderCategories(store.state, hasArchive);
      renderYears(store.state, hasArchive);
      renderFilterNote();
    }
    // The people view follows the search; any other filter shows the posts.
    if (store.view === 'people') {
      if (kind === 'search') loadPeople(true);
      else setView('timeline');
    }
    pollSoon();
  }

  function syncControls() {
    const search = $('search');
    if (search.value.trim() !== store.query.search) search.value = store.query.search;
    $('photos-only').checked = store.query.photos;
    $('unsaved-only').checked = store.query.unsaved;
  }

  $('search').addEventListener('input', () => {
    clearTimeout(store.searchTimer);
    // An emptied field needs no waiting: all posts come back at once.
    if ($('search').value.trim() === '') {
      store.searchTimer = 0;
      setQuery({ search: '' });
      return;
    }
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
  $('unsaved-only').addEventListener('change', () => setQuery({ unsaved: $('unsaved-only').checked }));

  // Back and Forward (and a fragment typed by hand) bring their filters back.
  const fromHistory = () => {
    const query = readHash();
    if (queryKey(query) !== queryKey()) setQuery(query, true, 'none');
  };
  window.addEventListener('popstate', fromHistory);
  window.addEventListener('hashchange', fromHistory);

  // The counts of the current filters, when the server counts them (`facets` of the last state
  // asked for these filters), else null.
  function currentFacets() {
    return store.facets && store.facets.key === queryKey() ? store.facets.value : null;
  }

  function renderCategories(state, hasArchive) {
    if (!hasArchive) return;
    const facets = currentFacets();
    // Without a server that counts them, the tabs show the archive's totals; with one they
    // follow the other filters (blank while the new counts are on their way).
    // Without other filters the archive's totals are these counts already.
    const unfiltered = !hasFilters({ ...store.query, category: '' });
    const stale = store.api.forgiving && !facets && !unfiltered;
    const counts = facets && !unfiltered ? facets.categories || {} : state.category_counts || {};
    const selected = store.query.category;
    if (!changed('categories', [counts, selected, stale])) return;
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
      tab.append(el('span', 'tab-label', label), ' ', el('span', 'tab-count', stale ? '' : count(n)));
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
    const facets = currentFacets();
    if (facets) {
      // The server counted the years under the other filters with this very page.
      const values = yearMap(facets.years);
      const rail = store.counts.rail;
      rail.values = values;
      rail.key = rail.want = queryKey();
      renderYearCounts(values);
      renderMonths();
      if (!hasFilters({ ...store.query, year: '', month: '' })) {
        store.counts.chart.key = revision;
        if (changed('chart', [...values])) drawChart(values);
      } else {
        updateCounts(store.counts.chart, revision, noFilters(), null, state.active, drawChart);
      }
      return;
    }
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

  function yearMap(years) {
    const values = new Map();
    for (const [year, n] of Object.entries(years || {})) values.set(year, Number(n) || 0);
    return values;
  }

  async function fetchCounts(filters, knownYears) {
    let years = knownYears;
    if (!years) {
      const first = await getJson(`api/state?${stateParams(0, 1, filters)}`);
      if (first.facets) return yearMap(first.facets.years);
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
      // Inside the selected year: its months, once the server has counted them.
      if (year && year === selected && year !== UNKNOWN_YEAR) {
        const months = el('ul', 'month-list');
        months.setAttribute('aria-label', `${year} 年的月份`);
        item.append(months);
      }
      return item;
    });
    list.replaceChildren(...nodes);
    store.seen.months = '';
    renderYearCounts(store.counts.rail.values);
    renderMonths();
    for (const pick of $('chart').querySelectorAll('button.chart-hit')) {
      pick.setAttribute('aria-pressed', String(pick.dataset.year === selected));
    }
  }

  // The months of the selected year with their posts under the other filters; a month without
  // posts is left out unless it is the one selected.
  function renderMonths() {
    const holder = $('year-list').querySelector('.month-list');
    if (!holder) return;
    const facets = currentFacets();
    const months = facets && facets.months && typeof facets.months === 'object' ? facets.months : null;
    if (!changed('months', [store.query.year, store.query.month, months])) return;
    const nodes = [];
    for (let month = 1; months && month <= 12; month += 1) {
      const n = Number(months[String(month)]) || 0;
      const selected = store.query.month === String(month);
      if (n === 0 && !selected) continue;
      const item = el('li');
      const choose = button('month');
      choose.dataset.month = String(month);
      choose.setAttribute('aria-pressed', String(selected));
      choose.append(el('span', 'month-label', `${month} 月`), ' ', el('span', 'year-count', count(n)));
      item.append(choose);
      nodes.push(item);
    }
    holder.replaceChildren(...nodes);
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
    const month = event.target.closest('button.month');
    const choose = event.target.closest('button.year');
    if (month) {
      setQuery({ month: store.query.month === month.dataset.month ? '' : month.dataset.month });
      for (const other of $('year-list').querySelectorAll('button.month')) {
        other.setAttribute('aria-pressed', String(other.dataset.month === store.query.month));
      }
    } else if (choose) {
      setQuery({ year: choose.dataset.year, month: '' });
    } else {
      return;
    }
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
    store.matches = new Map();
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
          if (store.list.key === key) absorb(page);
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
        absorb(page);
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
    if (query.year) parts.push(query.month ? `${yearLabel(query.year)} ${query.month} 月` : yearLabel(query.year));
    if (query.category) parts.push(CATEGORY_LABEL.get(query.category));
    if (query.search) parts.push(`含“${query.search}”`);
    if (query.photos) parts.push('有照片');
    if (query.unsaved) parts.push('有未保存的照片');
    if (query.person) parts.push(store.personNames.get(query.person) || `QQ ${query.person}`);
    const shown = list.posts.length;
    let text = `${parts.length ? `${parts.join(' · ')}：` : ''}共 ${count(list.total)} 条`;
    if (shown < list.total) text += `，已显示 ${count(shown)} 条`;
    setText($('result-count'), text);
    const empty = list.total === 0 && list.key !== null;
    show($('list-empty'), empty);
    if (empty) {
      let message;
      if (query.search) {
        message = store.api.forgiving
          ? `没有找到包含“${query.search}”的说说、评论或人名。`
          : `没有找到包含“${query.search}”的说说。搜索只看正文，并区分大小写。`;
      }
      else if (hasFilters()) message = '没有符合这些筛选条件的说说。';
      else if (state.active) message = '正在备份，说说会陆续出现在这里…';
      else message = '档案里还没有说说。';
      setText($('list-empty-text'), message);
      show($('clear-filters'), hasFilters());
    }
    show($('more'), shown < list.total && store.view !== 'people');
    if (store.view === 'people') show($('list-empty'), false);
  }

  // A filter that is not a control of the toolbar (unsaved photos, one person) says what it
  // shows, and offers what comes next.
  function renderFilterNote() {
    const query = store.query;
    const state = store.state || {};
    const stats = state.stats || {};
    let text = '';
    if (query.unsaved) {
      text = `这些说说里有没保存下来的照片：失败 ${count(stats.photos_failed)} 张，待下载 ${count(stats.photos_pending)} 张。` +
        '每张照片下面写着原因；“全部重试”要先用手机 QQ 扫码。';
    }
    if (query.person) {
      const name = store.personNames.get(query.person);
      const who = name ? `${name}（QQ ${query.person}）` : `QQ ${query.person}`;
      text = `${text ? `${text} ` : ''}只看 ${who} 点赞、评论或回复过的说说。`;
    }
    show($('filter-note'), Boolean(text));
    setText($('filter-note-text'), text);
    show($('retry-all'), query.unsaved);
    $('retry-all').disabled = Boolean(state.active);
  }

  function openUnsaved() {
    setQuery({ unsaved: true }, true);
    $('timeline-title').focus({ preventScroll: true });
    window.scrollTo({ top: 0 });
  }

  $('filter-note-clear').addEventListener('click', () => {
    setQuery({ unsaved: false, person: '' }, true);
    $('search').focus();
  });
  $('retry-all').addEventListener('click', async () => {
    const result = await command('api/upgrade');
    if (result.ok) {
      toast('请用手机 QQ 扫码，登录后会重新下载所有未保存的照片');
      $('task-title').scrollIntoView({ block: 'nearest' });
    }
  });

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

  // The search's forgiving form of a text: Latin letters in lower case, full-width forms as
  // their half-width letters, the ideographic space as a space. Every character stays one
  // character, so positions in the folded text are positions in the text.
  function fold(text) {
    let out = '';
    for (const unit of String(text)) {
      const code = unit.codePointAt(0);
      if (code >= 0xff01 && code <= 0xff5e) out += String.fromCharCode(code - 0xfee0).toLowerCase();
      else if (code === 0x3000) out += ' ';
      else if (code >= 0x41 && code <= 0x5a) out += unit.toLowerCase();
      else out += unit;
    }
    return out;
  }

  // Marks every word of the search in the text (the forgiving way when the server searches so).
  function appendText(parent, text, highlight) {
    if (!highlight) {
      parent.append(text);
      return;
    }
    const forgiving = store.api.forgiving;
    const hay = forgiving ? fold(text) : text;
    const words = forgiving ? fold(highlight).split(' ').filter(Boolean) : [highlight];
    const spans = [];
    for (const word of words) {
      for (let at = hay.indexOf(word); at >= 0; at = hay.indexOf(word, at + word.length)) {
        spans.push([at, at + word.length]);
      }
    }
    spans.sort((a, b) => a[0] - b[0]);
    let from = 0;
    for (const [begin, end] of spans) {
      if (begin < from) continue;
      if (begin > from) parent.append(text.slice(from, begin));
      parent.append(el('mark', null, text.slice(begin, end)));
      from = end;
    }
    if (from < text.length) parent.append(text.slice(from));
  }

  // `plainEmoji`: emoji as a picture behind its text alternative, not an image of its own (the
  // viewer's one image is its photo).
  function richText(parent, tokens, highlight, plainEmoji = false) {
    for (const token of Array.isArray(tokens) ? tokens : []) {
      if (plainEmoji && token.type === 'emoji' && /^e[0-9]{1,8}$/.test(token.code)) {
        const face = el('span', 'qq-emoji qq-emoji-plain');
        face.style.backgroundImage = `url("emoji/${token.code}")`;
        face.append(el('span', 'visually-hidden', '[表情]'));
        parent.append(face);
        continue;
      }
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

    // Head: author, date with its basis, category. The account's own posts carry its nickname
    // where the record kept only the number.
    const head = el('header', 'post-head');
    let author = post.author && Object.keys(post.author).length ? post.author
      : { uin: post.category === 'posts' ? state.account : '', nickname: post.category === 'posts' ? state.nickname : '' };
    if (!author.nickname && state.account && String(author.uin || '') === state.account && state.nickname) {
      author = { ...author, nickname: state.nickname };
    }
    const name = personName(author);
    head.append(avatarNode(author.uin === undefined || author.uin === null ? '' : String(author.uin), name, 'md'));
    const who = el('div', 'post-who');
    const nameNode = personNode(author);
    nameNode.classList.add('post-author');
    nameNode.id = `a-${post.id}`;
    who.append(nameNode);
    const when = el('div', 'post-when');
    const words = BASIS[post.time_basis] || '';
    if (words) {
      const basis = el('span', `basis basis-${post.time_basis}`, words);
      if (post.time_basis === 'interaction') basis.title = '没有发布时间，以最早的互动时间代替';
      when.append(basis);
    }
    const time = el('time', `post-date${post.sort_time > 0 ? '' : ' basis-unknown'}`, post.date);
    if (post.sort_time > 0) {
      time.dateTime = new Date(post.sort_time * 1000).toISOString();
      time.title = '北京时间';
    }
    time.id = `d-${post.id}`;
    when.append(time);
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

    const where = matchNote(post);
    if (where) article.append(el('p', 'match-note', where));

    if (Array.isArray(post.media) && post.media.length) article.append(photoGrid(post));

    const social = socialBlock(post);
    if (social) article.append(social);
    return article;
  }

  // Where the search matched when it was not (only) the post's own text.
  const MATCH_WORDS = { comment: '评论', reply: '回复', name: '人名' };

  function matchNote(post) {
    const kinds = store.matches.get(post.id);
    if (!Array.isArray(kinds) || kinds.length === 0) return '';
    const words = kinds.map((kind) => MATCH_WORDS[kind]).filter(Boolean);
    if (words.length === 0) return '';
    return `${[...new Set(words)].join('、')}中有“${store.query.search}”`;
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

  function socialBlock(post, plainEmoji = false) {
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
        const item = commentNode(comment, false, plainEmoji);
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

  function commentNode(comment, isReply, plainEmoji = false) {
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
    richText(text, comment.content_tokens, '', plainEmoji);
    line.append(text);
    const when = commentTime(comment.time);
    if (when) line.append(el('time', 'comment-time', when));
    item.append(line);
    const replies = Array.isArray(comment.replies) ? comment.replies : [];
    if (!isReply && replies.length) {
      const nested = el('ul', 'replies');
      for (const reply of replies) nested.append(commentNode(reply, true, plainEmoji));
      item.append(nested);
    }
    return item;
  }

  // Photos and retries on every card of the page: the timeline's, the memories', a single post's.
  // The viewer steps through the photos of the list the card belongs to.
  $('main').addEventListener('click', (event) => {
    const retry = event.target.closest('button[data-retry]');
    if (retry) {
      retryPhoto(retry);
      return;
    }
    const photo = event.target.closest('button[data-media]');
    if (!photo) return;
    const inTimeline = Boolean(photo.closest('#timeline'));
    const posts = inTimeline ? null : extraPosts(photo.closest('.post'));
    openViewer(photo.dataset.media, photo, posts);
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

  // ---- Memories, a single post, people -----------------------------------------------------
  // The band above the timeline: the posts of this month and day in earlier years (or of the
  // nearest day that has some), a random memory, one post shown on its own (from the viewer's
  // "去看这条说说"), and the people view.

  // Today's month and day in Asia/Shanghai, as "MM-DD".
  function shanghaiToday() {
    const parts = {};
    for (const part of new Intl.DateTimeFormat('en-US', { timeZone: 'Asia/Shanghai', month: '2-digit', day: '2-digit' })
      .formatToParts(new Date())) parts[part.type] = part.value;
    return `${parts.month}-${parts.day}`;
  }

  const MEMORIES_PREVIEW = 4; // memories in the closed band

  // The band shows on the timeline without filters, when it has memories or a post of its own.
  function showBand() {
    const state = store.state || {};
    const wanted = store.view === 'timeline' && !hasFilters() && Boolean(state.category_counts) &&
      Number((state.stats || {}).posts) > 0;
    const data = store.memories.data;
    show($('memories'), wanted && (Boolean(data && (data.groups || []).length) || !$('random-box').hidden));
  }

  function renderMemories(state, hasArchive) {
    showBand();
    if (!hasArchive || !(Number((state.stats || {}).posts) > 0)) return;
    const date = shanghaiToday();
    const key = JSON.stringify([state.account, archiveRevision(state), date]);
    if (store.memories.key === key || store.memories.loading) return;
    // While a task writes, every batch changes the archive: the band is read again now and then.
    if (state.active && Date.now() - store.memories.at < 20000) return;
    store.memories.at = Date.now();
    store.memories.loading = true;
    getJson(`api/memories?date=${date}&limit=100`).then((data) => {
      store.memories.data = data;
      drawMemories();
    }).catch(() => {
      // A server without memories: the band stays away.
      store.memories.data = null;
    }).finally(() => {
      store.memories.key = key;
      store.memories.loading = false;
      showBand();
    });
  }

  function memoryPosts() {
    const data = store.memories.data;
    const posts = [];
    for (const group of (data && data.groups) || []) posts.push(...(group.posts || []));
    return posts;
  }

  function dayLabel(date) {
    const match = /^([0-9]{2})-([0-9]{2})$/.exec(String(date || ''));
    return match ? `${Number(match[1])}月${Number(match[2])}日` : '';
  }

  function drawMemories() {
    const data = store.memories.data;
    const groups = (data && data.groups) || [];
    const all = store.memories.all;
    const holder = $('memories-groups');
    const nodes = [];
    const loaded = groups.reduce((sum, group) => sum + (group.posts || []).length, 0);
    const total = Math.max(loaded, Number(data && data.total) || 0);
    const day = dayLabel(data && (data.shown || data.date));
    const today = !(data && data.is_today === false);
    setText($('memories-title'), today && day ? `那年今日 · ${day}` : '那年今日');
    setText($('memories-note'), !today && day ? `往年的今天没有说说，这是离今天最近的 ${day}` : '');
    if (!all) {
      // Closed: one row of the newest memories, each saying how long ago, so the band stays
      // small above the search field.
      const strip = el('div', 'memory-strip');
      const shown = [];
      for (const group of groups) {
        for (const post of group.posts || []) shown.push([group, post]);
      }
      for (const [group, post] of shown.slice(0, MEMORIES_PREVIEW)) {
        strip.append(memoryItem(post, `${Number(group.years_ago) || 0} 年前 · `));
      }
      nodes.push(strip);
    }
    for (const group of all ? groups : []) {
      const section = el('section', 'memory-year');
      const ago = Number(group.years_ago) || 0;
      const title = el('h3', 'memory-title', `${ago} 年前的${today ? '今天' : day} · ${group.year} 年`);
      title.id = `m-${group.year}`;
      section.setAttribute('aria-labelledby', title.id);
      section.append(title);
      const posts = group.posts || [];
      const list = el('div', 'memory-cards');
      for (const post of posts) list.append(card(post));
      const extra = (Number(group.count) || posts.length) - posts.length;
      if (extra > 0) list.append(el('p', 'muted small', `还有 ${count(extra)} 条`));
      section.append(list);
      nodes.push(section);
    }
    holder.replaceChildren(...nodes);
    const more = $('memories-all');
    show(more, total > 0);
    more.setAttribute('aria-expanded', String(all));
    setText(more, all ? '收起那年今日' : `展开那年今日的全部 ${count(total)} 条`);
  }

  // A memory in the band before it is opened: a line of its text and its first photos.
  function memoryItem(post, ago) {
    const item = el('article', 'memory');
    item.dataset.id = post.id;
    // The text as the cards show it (mentions and emoji drawn, not their stored tokens).
    const tokens = Array.isArray(post.content_tokens) ? post.content_tokens : [];
    const plain = tokens.map((token) => (token.type === 'text' ? String(token.text)
      : token.type === 'mention' ? `@${token.nickname || token.uin || ''}` : '')).join('');
    item.setAttribute('aria-label', `${ago}${post.date} ${plain.slice(0, 40)}`);
    item.append(el('p', 'memory-date', `${ago}${post.date}`));
    const text = el('p', 'memory-text');
    if (tokens.length) richText(text, tokens, '');
    else text.textContent = '（没有文字）';
    item.append(text);
    const saved = (post.media || []).filter((m) => m.state === 'saved' && isId(m.id)).slice(0, 4);
    if (saved.length) {
      const strip = el('div', 'memory-photos');
      saved.forEach((m, i) => {
        const open = button('photo memory-photo', null, `那年今日的照片 ${i + 1}/${saved.length} · ${post.date}`);
        open.dataset.media = m.id;
        const img = el('img');
        img.alt = '';
        img.width = 40;
        img.height = 40;
        img.loading = 'lazy';
        img.src = `media/${m.id}?thumb=1${isSha(m.sha256) ? `&v=${m.sha256}` : ''}`;
        open.append(img);
        strip.append(open);
      });
      item.append(strip);
    }
    return item;
  }

  $('memories-all').addEventListener('click', () => {
    store.memories.all = !store.memories.all;
    drawMemories();
    $('memories-all').focus();
  });

  // The posts a card outside the timeline belongs to, for the viewer's steps.
  function extraPosts(node) {
    if (node && node.closest('#random-box')) return store.single ? [store.single] : [];
    return memoryPosts();
  }

  // One post on its own in the band: a random memory, or the post of a photo not loaded in the
  // timeline.
  function showSingle(post, title) {
    store.single = post;
    setText($('random-title'), title);
    show($('random-again'), title === '随机回忆');
    const node = card(post);
    $('random-post').replaceChildren(node);
    show($('random-box'), true);
    showBand();
    node.focus();
  }

  async function randomMemory() {
    let data;
    try {
      data = await getJson('api/random');
    } catch (error) {
      toast('暂时取不到随机回忆', true);
      return;
    }
    const post = data && data.post !== undefined ? data.post : data;
    if (!post || !post.id) {
      toast('档案里还没有说说');
      return;
    }
    showSingle(post, '随机回忆');
  }

  $('random').addEventListener('click', randomMemory);
  $('random-again').addEventListener('click', randomMemory);
  $('random-close').addEventListener('click', () => {
    show($('random-box'), false);
    store.single = null;
    showBand();
    if (!$('memories').hidden) $('random').focus();
  });

  // The card of a post in the timeline when it is loaded there, else the post on its own.
  function goToPost(post) {
    if (store.view === 'people') setView('timeline');
    const entry = store.cards.get(post.id);
    if (entry && entry.node.isConnected) {
      entry.node.scrollIntoView({ block: 'start' });
      entry.node.focus({ preventScroll: true });
      return;
    }
    showSingle(post, '这条说说');
    $('memories').scrollIntoView({ block: 'start' });
  }

  // The people view: who liked, commented and replied most.
  const PEOPLE_PAGE = 50;

  function setView(view) {
    store.view = view;
    const people = view === 'people';
    $('people-button').setAttribute('aria-pressed', String(people));
    show($('people'), people);
    show($('timeline'), !people);
    showBand();
    if (people) {
      $('people-title').scrollIntoView({ block: 'nearest' });
      show($('list-empty'), false);
      show($('more'), false);
      loadPeople(true);
    } else {
      renderListFooter();
    }
  }

  async function loadPeople(fresh) {
    const q = store.query.search;
    const offset = fresh ? 0 : store.people.items.length;
    let data;
    try {
      const params = new URLSearchParams({ limit: String(PEOPLE_PAGE), offset: String(offset) });
      if (q) params.set('q', q);
      data = await getJson(`api/people?${params}`);
    } catch (error) {
      toast('暂时取不到人物列表', true);
      return;
    }
    const people = Array.isArray(data.people) ? data.people : [];
    store.people.items = fresh ? people : [...store.people.items, ...people];
    store.people.total = Number(data.total) || store.people.items.length;
    for (const person of people) if (person.uin && person.nickname) store.personNames.set(String(person.uin), String(person.nickname));
    drawPeople(fresh ? 0 : offset);
  }

  function drawPeople(from) {
    const list = $('people-list');
    if (from === 0) list.replaceChildren();
    for (const person of store.people.items.slice(from)) {
      const item = el('li', 'person-row');
      const uin = String(person.uin || '');
      const name = person.nickname || uin || '空间好友';
      item.append(avatarNode(uin, name, 'md'));
      const text = el('div', 'person-text');
      text.append(el('span', 'person-name', name));
      const numbers = [`点赞 ${count(person.likes)} 次`, `评论和回复 ${count(person.comments)} 条`];
      if (Number.isFinite(Number(person.posts))) numbers.push(`涉及 ${count(Number(person.posts))} 条说说`);
      text.append(el('span', 'person-meta', [uin ? `QQ ${uin}` : '', ...numbers].filter(Boolean).join(' · ')));
      item.append(text);
      if (isDigits(uin, 15)) {
        const open = button('button button-small', `看 ${name} 的互动`);
        open.addEventListener('click', () => {
          setQuery({ person: uin, search: '' }, true);
          $('timeline-title').focus({ preventScroll: true });
          window.scrollTo({ top: 0 });
        });
        item.append(open);
      }
      list.append(item);
    }
    if (store.people.items.length === 0) list.append(el('li', 'muted', store.query.search ? '没有找到这个人' : '档案里还没有互动过的人'));
    show($('people-more'), store.people.items.length < store.people.total);
  }

  $('people-button').addEventListener('click', () => setView(store.view === 'people' ? 'timeline' : 'people'));
  $('people-more').addEventListener('click', () => loadPeople(false));

  // ---- The viewer --------------------------------------------------------------------------
  // The photo dialog: the saved photos of a list of posts in order (the timeline's steps past
  // its last loaded photo into the next page), the post around the photo, zoom by wheel, pinch,
  // drag and buttons, and the keys.

  function savedPhotos(posts) {
    const items = [];
    for (const post of posts) {
      const media = Array.isArray(post.media) ? post.media : [];
      for (const item of media) {
        if (item.state === 'saved' && isId(item.id)) items.push({ item, post });
      }
    }
    return items;
  }

  // `posts` is the list the photo belongs to; null for the timeline's loaded posts.
  function openViewer(id, opener, posts = null) {
    store.viewer.posts = posts;
    store.viewer.items = savedPhotos(posts || store.list.posts);
    store.viewer.index = Math.max(0, store.viewer.items.findIndex((entry) => entry.item.id === id));
    store.viewer.opener = opener;
    store.viewer.total = null;
    resetZoom();
    showPhoto();
    const dialog = $('viewer');
    if (!dialog.open) dialog.showModal();
    $('viewer-close').focus();
    if (!posts) countPhotos();
  }

  // The true number of saved photos under the filters: the server counts them where it can,
  // else the timeline's when every post is loaded.
  async function countPhotos() {
    const key = store.list.key;
    const saved = store.facets && store.facets.key === key ? store.facets.saved : null;
    if (saved && Number.isFinite(Number(saved.total))) {
      store.viewer.total = Number(saved.total);
    } else if (store.list.posts.length >= store.list.total) {
      store.viewer.total = store.viewer.items.length;
    } else {
      try {
        const page = await getJson(`api/state?${stateParams(0, 1)}`);
        if (page.saved_photos && Number.isFinite(Number(page.saved_photos.total)) && store.list.key === key) {
          store.viewer.total = Number(page.saved_photos.total);
        }
      } catch (error) {
        // The title says what is loaded.
      }
    }
    if ($('viewer').open) showPhoto(false);
  }

  function photoUrl(item) {
    return `media/${item.id}${isSha(item.sha256) ? `?v=${item.sha256}` : ''}`;
  }

  function showPhoto(load = true) {
    const entry = store.viewer.items[store.viewer.index];
    if (!entry) return;
    const img = $('viewer-img');
    const { item, post } = entry;
    if (load) {
      img.src = photoUrl(item);
      if (Number(item.width) > 0 && Number(item.height) > 0) {
        img.width = Number(item.width);
        img.height = Number(item.height);
      } else {
        img.removeAttribute('width');
        img.removeAttribute('height');
      }
      $('viewer-original').href = photoUrl(item);
      renderViewerPost(post, item);
    }
    const n = store.viewer.items.length;
    const timeline = !store.viewer.posts;
    const more = timeline && store.list.posts.length < store.list.total;
    const total = store.viewer.total !== null ? Math.max(store.viewer.total, n) : null;
    const position = total !== null ? `${count(store.viewer.index + 1)} / ${count(total)}`
      : `${count(store.viewer.index + 1)} / ${count(n)}${more ? '+' : ''}`;
    img.alt = `${personName(post.author)} ${post.date} 的照片`;
    setText($('viewer-title'), `照片 ${position} · ${post.date}`);
    $('viewer-prev').disabled = store.viewer.index === 0;
    $('viewer-next').disabled = store.viewer.index >= n - 1 && !more;
    const next = store.viewer.items[store.viewer.index + 1];
    if (next && load) new Image().src = photoUrl(next.item);
  }

  // Beside the photo: its post's author, date, text, the photo's place in it, likes and comments.
  function renderViewerPost(post, item) {
    if (store.viewer.shown === post.id) {
      setText($('viewer-post').querySelector('.viewer-place'), photoPlace(post, item));
      return;
    }
    store.viewer.shown = post.id;
    const aside = $('viewer-post');
    const nodes = [];
    const head = el('p', 'viewer-who');
    head.append(personNode(post.author && Object.keys(post.author).length ? post.author
      : { uin: (store.state || {}).account, nickname: (store.state || {}).nickname }));
    nodes.push(head);
    const when = el('p', 'viewer-date');
    const words = BASIS[post.time_basis] || '';
    when.append(words ? `${words} ` : '', el('time', null, post.date));
    nodes.push(when);
    nodes.push(el('p', 'viewer-place', photoPlace(post, item)));
    if (post.content) {
      const text = el('p', 'viewer-text');
      richText(text, post.content_tokens, '', true);
      nodes.push(text);
    }
    const social = socialBlock(post, true);
    if (social) nodes.push(social);
    aside.replaceChildren(...nodes);
    aside.scrollTop = 0;
  }

  function photoPlace(post, item) {
    const media = Array.isArray(post.media) ? post.media : [];
    const at = media.findIndex((each) => each.id === item.id);
    return media.length > 1 ? `这条说说的第 ${at + 1} 张，共 ${media.length} 张` : '';
  }

  async function stepPhoto(delta) {
    let index = store.viewer.index + delta;
    const timeline = !store.viewer.posts;
    if (timeline && index >= store.viewer.items.length && store.list.posts.length < store.list.total) {
      // Past the last loaded photo: load the next page of results and go on there.
      const before = store.viewer.items.length;
      await loadMore();
      store.viewer.items = savedPhotos(store.list.posts);
      if (store.viewer.items.length === before) return;
    }
    index = Math.min(Math.max(index, 0), store.viewer.items.length - 1);
    if (index === store.viewer.index) return;
    store.viewer.index = index;
    resetZoom();
    showPhoto();
  }

  // Zoom: a scale and a shift of the fitted photo. The wheel (and a trackpad's pinch, which
  // arrives as a wheel with Ctrl) zooms around the pointer, two fingers pinch, a drag moves a
  // zoomed photo; "适应窗口" (and 0) puts it back.
  const ZOOM_MAX = 8;

  function applyZoom() {
    const { scale, x, y } = store.viewer.zoom;
    const img = $('viewer-img');
    img.style.transform = scale === 1 ? '' : `translate(${x}px, ${y}px) scale(${scale})`;
    const zoomed = scale > 1;
    $('viewer-stage').classList.toggle('is-zoomed', zoomed);
    $('viewer-zoom').setAttribute('aria-pressed', String(zoomed));
    setText($('viewer-zoom'), zoomed ? '适应窗口' : '放大');
  }

  function resetZoom() {
    store.viewer.zoom = { scale: 1, x: 0, y: 0 };
    applyZoom();
  }

  // Zooms to `scale` keeping the stage point (px, py), measured from the stage's centre, still.
  function zoomAt(scale, px = 0, py = 0) {
    const zoom = store.viewer.zoom;
    const next = Math.min(ZOOM_MAX, Math.max(1, scale));
    if (next === 1) {
      resetZoom();
      return;
    }
    const ratio = next / zoom.scale;
    zoom.x = px - (px - zoom.x) * ratio;
    zoom.y = py - (py - zoom.y) * ratio;
    zoom.scale = next;
    applyZoom();
  }

  function stagePoint(event) {
    const box = $('viewer-stage').getBoundingClientRect();
    return [event.clientX - box.left - box.width / 2, event.clientY - box.top - box.height / 2];
  }

  $('viewer-stage').addEventListener('wheel', (event) => {
    event.preventDefault();
    const [px, py] = stagePoint(event);
    zoomAt(store.viewer.zoom.scale * Math.exp(-event.deltaY / 300), px, py);
  }, { passive: false });

  const pointers = new Map();
  let pinch = null;
  $('viewer-stage').addEventListener('pointerdown', (event) => {
    if (event.target.closest('button')) return;
    pointers.set(event.pointerId, [event.clientX, event.clientY]);
    $('viewer-stage').setPointerCapture(event.pointerId);
    store.viewer.dragged = false;
    if (pointers.size === 2) {
      const [a, b] = [...pointers.values()];
      pinch = { distance: Math.hypot(a[0] - b[0], a[1] - b[1]), scale: store.viewer.zoom.scale };
    }
  });
  $('viewer-stage').addEventListener('pointermove', (event) => {
    const last = pointers.get(event.pointerId);
    if (!last) return;
    pointers.set(event.pointerId, [event.clientX, event.clientY]);
    if (pinch && pointers.size === 2) {
      const [a, b] = [...pointers.values()];
      const middle = stagePoint({ clientX: (a[0] + b[0]) / 2, clientY: (a[1] + b[1]) / 2 });
      zoomAt(pinch.scale * Math.hypot(a[0] - b[0], a[1] - b[1]) / Math.max(1, pinch.distance), ...middle);
      store.viewer.dragged = true;
    } else if (store.viewer.zoom.scale > 1) {
      const dx = event.clientX - last[0];
      const dy = event.clientY - last[1];
      if (Math.abs(dx) + Math.abs(dy) > 0) store.viewer.dragged = true;
      store.viewer.zoom.x += dx;
      store.viewer.zoom.y += dy;
      applyZoom();
    }
  });
  const release = (event) => {
    pointers.delete(event.pointerId);
    if (pointers.size < 2) pinch = null;
  };
  $('viewer-stage').addEventListener('pointerup', release);
  $('viewer-stage').addEventListener('pointercancel', release);

  const toggleZoom = () => (store.viewer.zoom.scale > 1 ? resetZoom() : zoomAt(2.5));
  $('viewer-prev').addEventListener('click', () => stepPhoto(-1));
  $('viewer-next').addEventListener('click', () => stepPhoto(1));
  $('viewer-close').addEventListener('click', () => $('viewer').close());
  $('viewer-zoom').addEventListener('click', toggleZoom);
  // A click on the photo zooms in or out; the end of a drag is no click.
  $('viewer-img').addEventListener('click', () => {
    if (!store.viewer.dragged) toggleZoom();
  });
  $('viewer-goto').addEventListener('click', () => {
    const entry = store.viewer.items[store.viewer.index];
    // The dialog gives the focus back as it closes: the post takes it after that.
    store.viewer.goto = entry ? entry.post : null;
    $('viewer').close();
  });
  $('viewer').addEventListener('keydown', (event) => {
    if (event.target.closest && event.target.closest('.viewer-post') && event.key.startsWith('Arrow')) return;
    const steps = { ArrowLeft: -1, ArrowRight: 1 };
    if (event.key in steps) {
      event.preventDefault();
      stepPhoto(steps[event.key]);
    } else if (event.key === 'Home') {
      event.preventDefault();
      stepPhoto(-store.viewer.index);
    } else if (event.key === 'End') {
      event.preventDefault();
      goToLast();
    } else if (event.key === '+' || event.key === '=') {
      zoomAt(store.viewer.zoom.scale * 1.5);
    } else if (event.key === '-') {
      zoomAt(store.viewer.zoom.scale / 1.5);
    } else if (event.key === '0') {
      resetZoom();
    }
  });

  // End: the last photo of the list; for the timeline, of every loaded page (more pages load
  // as it steps on).
  async function goToLast() {
    if (!store.viewer.posts) {
      while (store.list.posts.length < store.list.total && store.list.posts.length < 1000) {
        const before = store.list.posts.length;
        await loadMore();
        if (store.list.posts.length === before) break;
      }
      store.viewer.items = savedPhotos(store.list.posts);
    }
    stepPhoto(store.viewer.items.length - 1 - store.viewer.index);
  }

  $('viewer').addEventListener('close', () => {
    $('viewer-img').removeAttribute('src');
    store.viewer.shown = null;
    resetZoom();
    const post = store.viewer.goto;
    store.viewer.goto = null;
    if (post) goToPost(post);
    else if (store.viewer.opener && store.viewer.opener.isConnected) store.viewer.opener.focus();
  });
  // A click on the backdrop closes the viewer.
  $('viewer').addEventListener('click', (event) => {
    if (event.target === $('viewer')) $('viewer').close();
  });

  // The sticky top bar and toolbar cover the top of the page: what is scrolled to (a focused
  // card, a photo reached by Tab) stops below them.
  function stickyOffset() {
    const toolbar = document.querySelector('.toolbar');
    const top = $('archive').hidden ? 0 : toolbar.getBoundingClientRect().height;
    const bar = document.querySelector('.topbar').getBoundingClientRect().height;
    document.documentElement.style.setProperty('--sticky-top', `${Math.ceil(bar + top)}px`);
  }
  new ResizeObserver(stickyOffset).observe(document.querySelector('.toolbar'));
  new ResizeObserver(stickyOffset).observe(document.querySelector('.topbar'));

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
