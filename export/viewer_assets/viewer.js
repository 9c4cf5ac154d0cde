// The offline viewer of a Velmora export. It opens from disk (file://) with no server: the data
// files beside it are scripts that call VelmoraViewer.load, added to the page when needed (no
// fetch, no workers). Only the page of posts on screen is in the document; the index says how many
// posts each day, month and category holds, so jumps and counts need no post data.
'use strict';

(function () {
  const PAGE = 20;
  const DATA = 'viewer/data/';
  const KEEP_CHUNKS = 24;  // post chunks kept in memory; older ones are read again when needed
  const REASONS = {
    ValueError: '图片无效或被拒绝',
    OSError: '网络失败或超时',
    no_candidates: '没有可用的图片地址',
    not_saved_or_invalid: '尚未保存或校验未通过',
  };

  // ---- Data files ----

  const arrived = new Map();  // "kind-number" -> the data its script gave
  const pending = new Map();  // "kind-number" -> a promise of it
  window.VelmoraViewer = {
    load(kind, number, data) { arrived.set(`${kind}-${number}`, data); },
  };

  function dataFile(kind, number) {
    return kind === 'index' ? `${DATA}index.js` : `${DATA}${kind}-${String(number).padStart(4, '0')}.js`;
  }

  function load(kind, number) {
    const key = `${kind}-${number}`;
    if (arrived.has(key)) return Promise.resolve(arrived.get(key));
    if (pending.has(key)) return pending.get(key);
    const promise = new Promise((resolve, reject) => {
      const script = document.createElement('script');
      script.src = dataFile(kind, number);
      script.addEventListener('load', () => {
        script.remove();
        pending.delete(key);
        resolve(arrived.get(key));
      });
      script.addEventListener('error', () => {
        script.remove();
        pending.delete(key);
        reject(new Error(`无法读取 ${script.src}`));
      });
      document.head.append(script);
    });
    pending.set(key, promise);
    return promise;
  }

  // A chunk of posts with the reasons of its missing photos; the least recently used go first.
  const chunks = new Map();  // number -> {posts, missing}
  async function chunk(number) {
    if (chunks.has(number)) {
      const held = chunks.get(number);
      chunks.delete(number);
      chunks.set(number, held);
      return held;
    }
    const [posts, missing] = await Promise.all([load('posts', number), load('missing', number)]);
    arrived.delete(`posts-${number}`);
    arrived.delete(`missing-${number}`);
    const held = { posts, missing };
    chunks.set(number, held);
    while (chunks.size > KEEP_CHUNKS) chunks.delete(chunks.keys().next().value);
    return held;
  }

  // ---- Search ----

  // What the export folded its texts with (the app's search folds the same way): full-width
  // forms as ASCII, white space and control characters as one space, Latin capitals (ASCII,
  // Latin-1, Latin Extended-A) in lower case.
  const SPACES = new Set([0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000]);
  function latinLower(code) {
    if (code >= 0x41 && code <= 0x5A) return code + 32;
    if (code < 0xC0) return code;
    if (code <= 0xDE) return code === 0xD7 ? code : code + 0x20;
    if (code < 0x100 || code > 0x17F) return code;
    if (code === 0x130) return 0x69;  // İ
    if (code === 0x178) return 0xFF;  // Ÿ
    if (code === 0x138 || code === 0x149 || code === 0x17F) return code;
    const oddPairs = (code >= 0x139 && code <= 0x148) || (code >= 0x179 && code <= 0x17E);
    return (oddPairs ? code % 2 === 1 : code % 2 === 0) ? code + 1 : code;
  }
  function fold(text) {
    let out = '';
    for (const char of text) {
      let code = char.codePointAt(0);
      if (code >= 0xFF01 && code <= 0xFF5E) code -= 0xFEE0;
      if (code < 0x20 || (code >= 0x7F && code < 0xA0) || SPACES.has(code) ||
          (code >= 0x2000 && code <= 0x200A)) {
        code = 0x20;
      }
      out += String.fromCodePoint(latinLower(code));
    }
    return out;
  }

  let searchTexts = null;  // by post position, once every piece is read
  let searchLoading = null;
  function loadSearch() {
    if (!searchLoading) {
      const pieces = Math.ceil(index.posts / index.search);
      searchLoading = Promise.all(Array.from({ length: pieces }, (_, n) => load('search', n)))
        .then((lists) => {
          searchTexts = [].concat(...lists);
          for (let n = 0; n < pieces; n += 1) arrived.delete(`search-${n}`);
        });
    }
    return searchLoading;
  }

  // ---- The index ----

  let index = null;
  let monthOf = null;  // by position: year * 100 + month, 0 without a time
  let todayList = new Int32Array(0);
  let today = null;

  function shanghaiToday() {
    const parts = new Intl.DateTimeFormat('en-US', {
      timeZone: 'Asia/Shanghai', year: 'numeric', month: 'numeric', day: 'numeric',
    }).formatToParts(new Date());
    const get = (type) => Number(parts.find((part) => part.type === type).value);
    return { year: get('year'), month: get('month'), day: get('day') };
  }

  function prepare(data) {
    index = data;
    monthOf = new Int32Array(index.posts);
    const earlier = [];
    today = shanghaiToday();
    let at = 0;
    for (const [year, month, day, count] of index.days) {
      monthOf.fill(year * 100 + month, at, at + count);
      if (year > 0 && year < today.year && month === today.month && day === today.day) {
        for (let p = at; p < at + count; p += 1) earlier.push(p);
      }
      at += count;
    }
    todayList = Int32Array.from(earlier);
  }

  // ---- What is shown ----

  const view = { tab: 'all', words: [], offset: 0, list: new Int32Array(0) };
  let renderCount = 0;

  function baseList() {
    if (view.tab === 'today') return todayList;
    const all = new Int32Array(index.posts);
    if (view.tab === 'all') {
      for (let p = 0; p < all.length; p += 1) all[p] = p;
      return all;
    }
    let used = 0;
    const key = String(view.tab);
    for (let p = 0; p < index.order.length; p += 1) if (index.order[p] === key) all[used++] = p;
    return all.slice(0, used);
  }

  function computeList() {
    let list = baseList();
    if (view.words.length && searchTexts) {
      const words = view.words;
      list = list.filter((p) => {
        const text = searchTexts[p];
        for (const word of words) if (!text.includes(word)) return false;
        return true;
      });
    }
    view.list = list;
  }

  const $ = (id) => document.getElementById(id);
  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function personName(person) {
    return person[1] || person[0] || '空间好友';
  }
  function personNode(person, prefix = '') {
    const node = el('span', 'person', prefix + personName(person));
    node.title = /^[0-9]{1,20}$/.test(person[0]) ? `QQ：${person[0]}` : 'QQ号未取得';
    return node;
  }

  // A text with the words searched for marked. Folding keeps every character in its place (one
  // UTF-16 unit stays one), so the places found in the folded text are those of the text.
  function appendText(parent, text) {
    const found = [];
    if (view.words.length) {
      const folded = fold(text);
      for (const word of view.words) {
        for (let at = folded.indexOf(word); at >= 0; at = folded.indexOf(word, at + word.length)) {
          found.push([at, at + word.length]);
        }
      }
    }
    if (!found.length) {
      parent.append(text);
      return;
    }
    found.sort((a, b) => a[0] - b[0]);
    let from = 0;
    for (const [start, end] of found) {
      if (end <= from) continue;
      const begin = Math.max(start, from);
      if (begin > from) parent.append(text.slice(from, begin));
      parent.append(el('mark', null, text.slice(begin, end)));
      from = end;
    }
    if (from < text.length) parent.append(text.slice(from));
  }

  const emoji = new Set();
  function richText(parent, tokens) {
    for (const token of tokens) {
      if (typeof token === 'string') {
        appendText(parent, token);
      } else if (token[0] === 'm') {
        parent.append(personNode([token[1], token[2]], '@'));
      } else if (token[0] === 'e' && emoji.has(token[1])) {
        const img = el('img', 'qq-emoji');
        img.alt = '[表情]';
        img.width = 20;
        img.height = 20;
        img.src = `assets/emoji/${token[1]}.gif`;
        parent.append(img);
      } else if (token[0] === 'e') {
        parent.append(el('span', 'emoji-missing', '〔表情〕'));
      }
    }
  }

  function explain(reason) {
    return reason.split(',').map((part) => REASONS[part] || part).join('；');
  }

  function monthLabel(key) {
    return key === 0 ? '时间待确认' : `${Math.floor(key / 100)}年${key % 100}月`;
  }

  // The photos of a post: those the export copied open the photo viewer; the others say why
  // they are missing.
  function photoGrid(post, missing, position) {
    const grid = el('div', 'photos');
    const count = post.p.length;
    post.p.forEach(([id, path, width, height], at) => {
      if (path && !(id in missing)) {
        const open = el('button', 'photo');
        open.type = 'button';
        open.dataset.position = String(position);
        open.dataset.photo = String(at);
        const img = el('img');
        img.src = path;
        img.alt = `照片 ${at + 1}/${count}`;
        img.loading = 'lazy';
        img.decoding = 'async';
        if (width && height) {
          img.width = width;
          img.height = height;
        }
        open.append(img);
        open.setAttribute('aria-label', `查看照片 ${at + 1}/${count}`);
        grid.append(open);
      } else {
        const reason = missing[id] || 'not_saved_or_invalid';
        const slot = el('div', 'photo-missing');
        slot.append(el('span', 'missing-title', '照片未导出'));
        slot.append(el('span', 'missing-reason', `原因：${explain(reason)}（${reason}）`));
        grid.append(slot);
      }
    });
    return grid;
  }

  function postBody(container, post, idPrefix) {
    const head = el('header', 'post-head');
    head.append(el('span', 'avatar', '忆'));
    head.lastChild.setAttribute('aria-hidden', 'true');
    const who = el('div', 'post-who');
    const author = personNode(post.a);
    author.classList.add('post-author');
    const when = el('time', 'post-date', post.d);
    if (idPrefix) {
      author.id = `${idPrefix}-a`;
      when.id = `${idPrefix}-d`;
    }
    who.append(author, when);
    if (post.b === 'i') who.append(el('span', 'basis', '≈ 以最早互动时间代替'));
    head.append(who);
    head.append(el('span', `badge badge-${post.c}`, index.categories[post.c].label));
    container.append(head);
    if (post.t) container.append(el('h3', 'post-title', post.t));
    if (post.x.length) {
      const text = el('p', 'post-text');
      richText(text, post.x);
      container.append(text);
    } else if (!post.p) {
      container.append(el('p', 'post-text muted', '（没有文字）'));
    }
  }

  function social(container, post) {
    if (post.l) {
      const likes = el('p', 'likes', '♥ ');
      post.l.forEach((liker, at) => {
        if (at) likes.append('、');
        likes.append(personNode(liker));
      });
      likes.append(' 觉得很赞');
      container.append(likes);
    }
    if (post.m) {
      const list = el('ul', 'comments');
      list.setAttribute('aria-label', `${post.m.length} 条评论`);
      for (const [uin, nickname, tokens, replies] of post.m) {
        const item = el('li', 'comment');
        const name = el('b');
        name.append(personNode([uin, nickname]), '：');
        item.append(name);
        richText(item, tokens);
        if (replies.length) {
          const answers = el('ul', 'replies');
          for (const [replyUin, replyName, replyTokens] of replies) {
            const reply = el('li', 'comment reply');
            const by = el('b');
            by.append(personNode([replyUin, replyName]), ' 回复：');
            reply.append(by);
            richText(reply, replyTokens);
            answers.append(reply);
          }
          item.append(answers);
        }
        list.append(item);
      }
      container.append(list);
    }
  }

  function card(post, missing, position) {
    const article = el('article', 'post');
    const prefix = `p${position}`;
    postBody(article, post, prefix);
    article.setAttribute('aria-labelledby', `${prefix}-a ${prefix}-d`);
    if (post.p) article.append(photoGrid(post, missing, position));
    social(article, post);
    return article;
  }

  const shown = new Map();  // position -> {post, missing} of the posts on the page

  function describe() {
    const name = view.tab === 'all' ? '全部回忆'
      : view.tab === 'today' ? `那年今日（${today.month}月${today.day}日）` : index.categories[view.tab].label;
    return view.words.length ? `${name} · 搜索“${view.words.join(' ')}”` : name;
  }

  async function render(focus) {
    const mine = ++renderCount;
    const list = view.list;
    const slice = list.subarray(view.offset, view.offset + PAGE);
    const numbers = [...new Set(Array.from(slice, (p) => Math.floor(p / index.chunk)))];
    let held;
    try {
      held = await Promise.all(numbers.map(chunk));
    } catch (error) {
      $('status').textContent = `读取失败：${error.message}`;
      return;
    }
    if (mine !== renderCount) return;
    const byNumber = new Map(numbers.map((number, at) => [number, held[at]]));
    shown.clear();
    const fragment = document.createDocumentFragment();
    let month = -1;
    let firstHeading = null;
    for (const p of slice) {
      const { posts, missing } = byNumber.get(Math.floor(p / index.chunk));
      const post = posts[p % index.chunk];
      shown.set(p, { post, missing });
      if (monthOf[p] !== month) {
        month = monthOf[p];
        const heading = el('h2', 'month-heading', monthLabel(month));
        heading.tabIndex = -1;
        if (!firstHeading) firstHeading = heading;
        fragment.append(heading);
      }
      fragment.append(card(post, missing, p));
    }
    if (!slice.length) {
      fragment.append(el('p', 'empty', view.words.length ? '没有找到符合的说说。'
        : view.tab === 'today' ? '往年的今天没有说说。' : '这里还没有说说。'));
    }
    $('posts').replaceChildren(fragment);
    const total = list.length;
    $('status').textContent = `${describe()} · 共 ${total} 条`;
    $('range').textContent = total
      ? `第 ${view.offset + 1}–${Math.min(view.offset + PAGE, total)} 条，共 ${total} 条` : '';
    $('previous').disabled = view.offset === 0;
    $('next').disabled = view.offset + PAGE >= total;
    updateScrubber();
    if (focus && firstHeading) {
      firstHeading.focus({ preventScroll: true });
      $('timeline').scrollIntoView({ block: 'start' });
    }
  }

  function refresh() {
    computeList();
    view.offset = 0;
    $('search-count').textContent = view.words.length ? `找到 ${view.list.length} 条` : '';
    return render(false);
  }

  // ---- Category tabs ----

  function tabs() {
    const entries = [['all', '全部', index.posts]];
    index.categories.forEach((category, at) => entries.push([at, category.label, category.count]));
    entries.push(['today', '那年今日', todayList.length]);
    const bar = $('tabs');
    for (const [key, label, count] of entries) {
      const tab = el('button', 'tab', `${label} ${count}`);
      tab.type = 'button';
      tab.id = `tab-${key}`;
      tab.setAttribute('role', 'tab');
      tab.setAttribute('aria-controls', 'posts');
      tab.dataset.key = String(key);
      tab.addEventListener('click', () => choose(key));
      bar.append(tab);
    }
    bar.addEventListener('keydown', (event) => {
      const all = [...bar.querySelectorAll('[role="tab"]')];
      const at = all.indexOf(document.activeElement);
      if (at < 0) return;
      let next = -1;
      if (event.key === 'ArrowRight') next = (at + 1) % all.length;
      if (event.key === 'ArrowLeft') next = (at + all.length - 1) % all.length;
      if (event.key === 'Home') next = 0;
      if (event.key === 'End') next = all.length - 1;
      if (next < 0) return;
      event.preventDefault();
      all[next].focus();
      all[next].click();
    });
    $('posts').setAttribute('role', 'tabpanel');
    markTab();
  }

  function markTab() {
    for (const tab of $('tabs').querySelectorAll('[role="tab"]')) {
      const selected = tab.dataset.key === String(view.tab);
      tab.setAttribute('aria-selected', String(selected));
      tab.tabIndex = selected ? 0 : -1;
      if (selected) $('posts').setAttribute('aria-labelledby', tab.id);
    }
  }

  function choose(key) {
    if (view.tab === key) return;
    view.tab = key;
    markTab();
    refresh();
  }

  // ---- The year and month scrubber ----

  function updateScrubber() {
    const counts = new Map();  // month key -> posts of the list
    for (const p of view.list) counts.set(monthOf[p], (counts.get(monthOf[p]) || 0) + 1);
    const years = new Map();  // year -> [[month key, count]]
    for (const [key, count] of counts) {
      const year = Math.floor(key / 100);
      if (!years.has(year)) years.set(year, []);
      years.get(year).push([key, count]);
    }
    const current = view.list.length ? monthOf[view.list[view.offset]] : -1;
    const list = $('years');
    // The list is made anew: a button that had the focus gives it to its successor.
    const focused = list.contains(document.activeElement) ? document.activeElement.dataset.key : null;
    const open = new Set([...list.querySelectorAll('[aria-expanded="true"]')].map((b) => b.dataset.year));
    open.add(String(Math.floor(current / 100)));
    const fragment = document.createDocumentFragment();
    for (const [year, months] of years) {
      const item = el('li');
      const total = months.reduce((sum, [, count]) => sum + count, 0);
      const toggle = el('button', 'year', `${year === 0 ? '时间待确认' : `${year}年`} · ${total}`);
      toggle.type = 'button';
      toggle.dataset.year = String(year);
      toggle.dataset.key = `y${year}`;
      const expanded = open.has(String(year));
      toggle.setAttribute('aria-expanded', String(expanded));
      toggle.setAttribute('aria-controls', `months-${year}`);
      toggle.addEventListener('click', () => {
        const now = toggle.getAttribute('aria-expanded') !== 'true';
        toggle.setAttribute('aria-expanded', String(now));
        toggle.nextSibling.hidden = !now;
        if (now) jump(months[0][0], false);
      });
      const monthList = el('ol', 'months');
      monthList.id = `months-${year}`;
      monthList.hidden = !expanded;
      for (const [key, count] of months) {
        const entry = el('li');
        const button = el('button', 'month', `${year === 0 ? '时间待确认' : `${key % 100}月`} · ${count}`);
        button.type = 'button';
        button.dataset.key = `m${key}`;
        button.setAttribute('aria-label', `${monthLabel(key)}，${count} 条`);
        if (key === current) button.setAttribute('aria-current', 'true');
        button.addEventListener('click', () => jump(key, true));
        entry.append(button);
        monthList.append(entry);
      }
      item.append(toggle, monthList);
      fragment.append(item);
    }
    list.replaceChildren(fragment);
    if (focused) list.querySelector(`[data-key="${focused}"]`)?.focus();
  }

  // The page that starts with the month's first post of the list (month keys never grow along it);
  // the focus goes to the page when `focus`.
  function jump(key, focus) {
    const list = view.list;
    let low = 0;
    let high = list.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (monthOf[list[middle]] > key) low = middle + 1; else high = middle;
    }
    if (low >= list.length) return;
    view.offset = low;
    render(focus).then(() => {
      if (!focus) $('timeline').scrollIntoView({ block: 'start' });
    });
  }

  // ---- The photo viewer ----

  const photo = { sequence: [], at: 0, opener: null };

  function openPhoto(position, number, opener) {
    photo.sequence = [];
    for (const [p, { post, missing }] of shown) {
      (post.p || []).forEach(([id, path], at) => {
        if (path && !(id in missing)) photo.sequence.push({ p, at, path });
      });
    }
    photo.at = Math.max(0, photo.sequence.findIndex((entry) => entry.p === position && entry.at === number));
    photo.opener = opener;
    setZoom(false);
    showPhoto();
    $('photo-viewer').showModal();
    $('photo-next').focus();
  }

  function showPhoto() {
    const entry = photo.sequence[photo.at];
    const { post } = shown.get(entry.p);
    const image = $('photo-image');
    image.src = entry.path;
    image.alt = `照片 ${entry.at + 1}/${post.p.length}，${post.d}`;
    $('photo-counter').textContent = `${photo.at + 1} / ${photo.sequence.length}`;
    $('photo-previous').disabled = photo.at === 0;
    $('photo-next').disabled = photo.at === photo.sequence.length - 1;
    const aside = $('photo-post');
    aside.replaceChildren();
    postBody(aside, post, '');
    social(aside, post);
  }

  function stepPhoto(by) {
    const next = photo.at + by;
    if (next < 0 || next >= photo.sequence.length) return;
    photo.at = next;
    setZoom(false);
    showPhoto();
  }

  function setZoom(on) {
    $('photo-frame').classList.toggle('zoomed', on);
    $('photo-zoom').setAttribute('aria-pressed', String(on));
    $('photo-zoom').textContent = on ? '缩小' : '放大';
  }

  function photoViewer() {
    const dialog = $('photo-viewer');
    $('photo-previous').addEventListener('click', () => stepPhoto(-1));
    $('photo-next').addEventListener('click', () => stepPhoto(1));
    $('photo-zoom').addEventListener('click', () => setZoom(!$('photo-frame').classList.contains('zoomed')));
    $('photo-image').addEventListener('click', () => setZoom(!$('photo-frame').classList.contains('zoomed')));
    $('photo-close').addEventListener('click', () => dialog.close());
    dialog.addEventListener('keydown', (event) => {
      if (event.key === 'ArrowLeft') { event.preventDefault(); stepPhoto(-1); }
      if (event.key === 'ArrowRight') { event.preventDefault(); stepPhoto(1); }
    });
    dialog.addEventListener('close', () => {
      $('photo-image').removeAttribute('src');
      if (photo.opener && photo.opener.isConnected) photo.opener.focus();
    });
    $('posts').addEventListener('click', (event) => {
      const button = event.target.closest('button.photo');
      if (button) openPhoto(Number(button.dataset.position), Number(button.dataset.photo), button);
    });
  }

  // ---- Start ----

  function summary() {
    const years = index.days.map(([year]) => year).filter((year) => year > 0);
    const span = years.length ? ` · ${Math.min(...years)}–${Math.max(...years)} 年` : '';
    const who = /^[0-9]+$/.test(index.account) ? `QQ ${index.account} · ` : '';
    $('summary').textContent = `${who}共 ${index.posts} 条${span} · 按时间从新到旧`;
    if (todayList.length) {
      const note = $('today-note');
      note.textContent = `那年今日：往年的 ${today.month}月${today.day}日 有 ${todayList.length} 条回忆，在“那年今日”里。`;
      note.hidden = false;
    }
  }

  async function start() {
    try {
      prepare(await load('index', 0));
    } catch (error) {
      $('summary').textContent = `无法读取档案数据：${error.message}`;
      return;
    }
    for (const code of index.emoji) emoji.add(code);
    summary();
    tabs();
    photoViewer();
    const input = $('search');
    input.addEventListener('focus', () => { loadSearch(); }, { once: true });
    let typed = 0;
    input.addEventListener('input', async () => {
      const mine = ++typed;
      const words = fold(input.value).split(' ').filter(Boolean);
      if (words.length && !searchTexts) {
        $('search-count').textContent = '正在载入搜索…';
        await loadSearch();
        if (mine !== typed) return;
      }
      view.words = words;
      refresh();
    });
    $('search-form').addEventListener('submit', (event) => event.preventDefault());
    $('previous').addEventListener('click', () => {
      view.offset = Math.max(0, view.offset - PAGE);
      render(true);
    });
    $('next').addEventListener('click', () => {
      if (view.offset + PAGE < view.list.length) view.offset += PAGE;
      render(true);
    });
    computeList();
    await render(false);
    // The search texts are read soon after the first page (or when the search field is focused),
    // so that the first keystroke seldom waits for them.
    setTimeout(loadSearch, 800);
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
}());
