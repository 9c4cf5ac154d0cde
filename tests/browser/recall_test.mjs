// Remembering and finding, in a real browser: `velmora serve` and fake-qzone with a scenario made
// for today's date in Asia/Shanghai (posts on today's month and day in several earlier years and
// one this year, a year spread over months, comments holding words no post text holds, Latin
// text in mixed case and in full-width forms, photos the service refuses). A person's walk, by
// role and visible text: the first run, 那年今日 and 随机回忆, the scrubber's months and the
// chart's bars, Back after a filter change, the forgiving search with its counts, the people,
// the viewer with its post, the unsaved photos with one retry, a deep scan in plain words and
// its pause, and an account switch. At 960 × 680 and 1920 × 1080 every view is checked for a
// horizontal scroll bar and for overlapping parts, screenshot (recall-*.png) and checked by
// axe-core; the keyboard reaches every control with a visible focus.
//
//   node tests/browser/recall_test.mjs BUILD_DIR ARTIFACT_DIR
//
// With VELMORA_SCALE_ARCHIVE=<data root made by tools/make_archive> (never written: a copy is
// served) it also prints, for that archive, the time to the first posts and to the memories band,
// for one search keystroke and for one month jump. Figures only: nothing is asserted about them.
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { axeSource, chromium, harness, startJsonLine as startChild, stop } from './support.mjs';

const { build, artifacts, failures, check, log, step } = harness('recall_test');
const sameSet = (a, b) => a.length === b.length && [...a].sort().join('\n') === [...b].sort().join('\n');

// ---- The scenario, made for today ---------------------------------------------------------

const ACCOUNT = '314159';
const NICK = '青禾';
const FRIENDS = [{ uin: '20002', nickname: '小明' }, { uin: '30003', nickname: '小红' }, { uin: '40004', nickname: '阿杰' }];

// Today in Asia/Shanghai (which has kept +8 since 1991).
const shanghai = (ms) => {
  const parts = {};
  for (const part of new Intl.DateTimeFormat('en-US', {
    timeZone: 'Asia/Shanghai', year: 'numeric', month: '2-digit', day: '2-digit', hourCycle: 'h23',
  }).formatToParts(new Date(ms))) parts[part.type] = part.value;
  return { year: Number(parts.year), month: Number(parts.month), day: Number(parts.day) };
};
const today = shanghai(Date.now());
const at = (year, month, day, hour = 10) => Math.floor(Date.UTC(year, month - 1, day, hour - 8, 0) / 1000);
const Y = today.year;
const SCRUB_YEAR = Y - 4;

// Each post: its text, when, photos ('ok' saved, 'bad' refused), likers and comments (friend
// index, text, replies). Texts are unique, so a card is known by its text.
const POSTS = [
  { text: 'Good Morning 阳光很好', time: at(Y - 1, today.month, today.day, 9), photos: ['ok'], likes: [0, 1],
    comments: [[0, '蓝莓松饼真好吃']] },
  { text: 'ＨＥＬＬＯ 旧同学聚会', time: at(Y - 3, today.month, today.day, 20), photos: [], likes: [2],
    comments: [[2, '下次还约', ['周末见']]] },
  { text: '下雪了，院子一片白', time: at(Y - 3, today.month, today.day, 8), photos: ['ok', 'bad'], likes: [],
    comments: [] },
  { text: '第一次来海边', time: at(Y - 6, today.month, today.day, 15), photos: ['ok', 'ok'], likes: [1],
    comments: [[1, '好羡慕']] },
  { text: '今天也在这里', time: Math.floor(Date.now() / 1000) - 60, photos: [], likes: [], comments: [] },
  { text: '前一天的晚霞', time: at(Y - 1, today.month, today.day, 9) - 86400, photos: ['bad'], likes: [],
    comments: [[0, 'Learning JavaScript 也不错']] },
  { text: '春天的第一朵花', time: at(SCRUB_YEAR, 3, 8), photos: [], likes: [0], comments: [] },
  { text: '三月的雨', time: at(SCRUB_YEAR, 3, 21), photos: [], likes: [], comments: [] },
  { text: '七月去爬山', time: at(SCRUB_YEAR, 7, 2), photos: ['ok'], likes: [2], comments: [[2, '带上我']] },
  { text: '七月的西瓜 learning javascript', time: at(SCRUB_YEAR, 7, 15), photos: [], likes: [], comments: [] },
  { text: '七月最后一天', time: at(SCRUB_YEAR, 7, 31, 22), photos: ['bad', 'bad'], likes: [], comments: [] },
  { text: '十一月的风', time: at(SCRUB_YEAR, 11, 11), photos: [], likes: [], comments: [] },
];
// The same day in an earlier year as posts do: the posts that the memories band shows.
const ON_THIS_DAY = POSTS.filter((post) => {
  const day = shanghai(post.time * 1000);
  return day.month === today.month && day.day === today.day && day.year < Y;
}).map((post) => post.text);
const IN_JULY = POSTS.filter((post) => {
  const day = shanghai(post.time * 1000);
  return day.year === SCRUB_YEAR && day.month === 7;
}).map((post) => post.text);
const UNSAVED = POSTS.filter((post) => post.photos.includes('bad')).map((post) => post.text);
const SAVED_PHOTOS = POSTS.reduce((sum, post) => sum + post.photos.filter((photo) => photo === 'ok').length, 0);
const byFriend = (index) => POSTS.filter((post) => post.likes.includes(index) ||
  post.comments.some(([who]) => who === index)).map((post) => post.text);

// What each search finds: [typed, posts, where a card says it matched].
const SEARCHES = [
  ['ｇｏｏｄ', ['Good Morning 阳光很好'], null],
  ['hello', ['ＨＥＬＬＯ 旧同学聚会'], null],
  ['JAVASCRIPT', ['七月的西瓜 learning javascript', '前一天的晚霞'], null],
  ['海边　第一次', ['第一次来海边'], null],
  ['蓝莓', ['Good Morning 阳光很好'], '评论'],
  ['周末见', ['ＨＥＬＬＯ 旧同学聚会'], '回复'],
  ['阿杰', byFriend(2), '人名'],
  ['40004', byFriend(2), '人名'],
  ['七月 爬山', ['七月去爬山'], null],
];

function tid(i) {
  return `7e1a0b2c${(i + 1).toString(16).padStart(16, '0')}`;
}

function moodItem(post, i) {
  const item = {
    cmtnum: post.comments.length, conlist: [{ con: post.text, type: 2 }], content: post.text,
    created_time: post.time, editMask: 4294967294, fwdnum: 0, likenum: post.likes.length, name: NICK,
    right: 1, rt_sum: 0, secret: 0, tid: tid(i), ugc_right: 1, uin: ACCOUNT, wbid: 0,
  };
  if (post.likes.length) item.likelist = post.likes.map((f) => ({ ...FRIENDS[f] }));
  if (post.comments.length) {
    item.commentlist = post.comments.map(([f, text, replies], k) => {
      const comment = { content: text, create_time: post.time + 600 * (k + 1), name: FRIENDS[f].nickname,
        uin: FRIENDS[f].uin, tid: k + 1 };
      if (replies) {
        comment.list_3 = replies.map((reply, r) => ({ content: reply, create_time: post.time + 900 + r,
          name: NICK, uin: ACCOUNT }));
      }
      return comment;
    });
  }
  if (post.photos.length) {
    item.pic = post.photos.map((kind, p) => {
      const url = `https://b1.qpic.cn/recall/${tid(i)}-${p}-${kind}.jpg`;
      return { height: 48, width: 64, pic_id: `${tid(i)}p${p}`, is_video: 0, smallurl: url, url1: url, url2: url, url3: url };
    });
    item.pictotal = post.photos.length;
  }
  return item;
}

const images = {};
POSTS.forEach((post, i) => post.photos.forEach((kind, p) => {
  images[`/recall/${tid(i)}-${p}-${kind}.jpg`] = kind === 'ok'
    ? { format: 'png', width: 64 + p, height: 48, seed: `${i}-${p}` } : { status: 404 };
}));

const scenario = {
  account: { uin: ACCOUNT, nickname: NICK },
  login: { polls: ['66', '0'] },
  friends: FRIENDS,
  moods: { count: 0, items: [...POSTS.map(moodItem)].sort((a, b) => b.created_time - a.created_time) },
  images,
};

// ---- Processes ----------------------------------------------------------------------------

const children = [];
const startJsonLine = (program, args, env) => startChild(children, program, args, env);

async function serve(root, fake) {
  const env = { ...process.env };
  if (fake) Object.assign(env, { VELMORA_CONNECT_TO: `127.0.0.1:${fake.port}`, VELMORA_CA_FILE: fake.ca_file });
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.VELMORA_DATA_DIR;
  const { child, value } = await startJsonLine(join(build, 'velmora'), ['serve', '--data-dir', root], env);
  return { child, url: value.url };
}

// ---- The browser --------------------------------------------------------------------------

const work = mkdtempSync(join(tmpdir(), 'velmora-recall-'));
let context = null;
const problems = [];

async function openPage(url, size = { width: 1240, height: 860 }) {
  const page = await context.newPage();
  await page.setViewportSize(size);
  page.on('console', (message) => {
    if (message.type() === 'error' || /Content.Security.Policy/i.test(message.text())) {
      problems.push(`console ${message.type()}: ${message.text()}`);
    }
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('response', (response) => {
    if (response.status() >= 500) problems.push(`answer ${response.status()}: ${response.url()}`);
  });
  const origin = new URL(url).origin;
  page.on('request', (request) => {
    const target = request.url();
    if (!target.startsWith(origin) && !target.startsWith('data:')) problems.push(`request elsewhere: ${target}`);
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  return page;
}

async function until(probe, timeout = 15000, pause = 150) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await probe().catch(() => null);
    if (value) return value;
    if (Date.now() > end) return null;
    await new Promise((done) => setTimeout(done, pause));
  }
}

async function accessibility(page, view) {
  await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((violation) => violation.impact === 'serious' || violation.impact === 'critical')
      .map((violation) => `${violation.id} (${violation.impact}): ${violation.nodes.slice(0, 3)
        .map((node) => node.target.join(' ')).join(', ')}`);
  });
  for (const violation of found) check(false, `axe on ${view}: ${violation}`);
}

// No horizontal scroll bar, and the page's parts do not overlap one another: the sidebar, the
// main column, the scrubber rail, the search field, the tabs, the memories band and the first
// card (those that are shown).
async function layout(page, view) {
  const found = await page.evaluate(() => {
    const out = [];
    const root = document.documentElement;
    if (root.scrollWidth > root.clientWidth + 1) out.push(`scrolls sideways (${root.scrollWidth} > ${root.clientWidth})`);
    const box = (selector) => {
      const node = document.querySelector(selector);
      if (!node || node.closest('[hidden]') || node.getClientRects().length === 0) return null;
      const r = node.getBoundingClientRect();
      return r.width > 0 && r.height > 0 ? { selector, r } : null;
    };
    const parts = ['.sidebar', '.years', '#search', '#categories', '#memories', '#timeline > .post',
      '.toolbar-row', '#people'].map(box).filter(Boolean);
    const apart = (a, b) => a.right <= b.left + 0.5 || b.right <= a.left + 0.5 || a.bottom <= b.top + 0.5 || b.bottom <= a.top + 0.5;
    for (let i = 0; i < parts.length; i += 1) {
      for (let j = i + 1; j < parts.length; j += 1) {
        if (!apart(parts[i].r, parts[j].r)) out.push(`${parts[i].selector} overlaps ${parts[j].selector}`);
      }
    }
    // The rail never stands above the search field.
    const rail = box('.years');
    const search = box('#search');
    if (rail && search && rail.r.left < search.r.right && search.r.left < rail.r.right && rail.r.bottom <= search.r.top) {
      out.push('the scrubber stands above the search field');
    }
    for (const node of document.querySelectorAll('.sidebar, .main, .years, .viewer-body > *')) {
      if (node.closest('[hidden]') || node.getClientRects().length === 0) continue;
      if (node.scrollWidth > node.clientWidth + 1 && getComputedStyle(node).overflowX !== 'visible') {
        out.push(`${node.className} scrolls sideways`);
      }
    }
    return out;
  });
  for (const problem of found) check(false, `${view}: ${problem}`);
}

const SIZES = [{ width: 960, height: 680 }, { width: 1920, height: 1080 }];

// A view at both sizes: layout, a screenshot each, axe once.
async function view(page, name) {
  const before = page.viewportSize();
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.waitForTimeout(150);
    await layout(page, `${name} at ${size.width}×${size.height}`);
    await page.screenshot({ path: join(artifacts, `recall-${name}-${size.width}.png`) });
  }
  await page.setViewportSize(before);
  await accessibility(page, name);
}

// Tab through the page: every visible control is reached (roving tab stops once per group) and
// shows its focus.
async function keyboard(page, name) {
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.locator('body').focus();
  const seen = new Set();
  const unfocused = [];
  for (let i = 0; i < 250; i += 1) {
    await page.keyboard.press('Tab');
    const info = await page.evaluate(() => {
      const node = document.activeElement;
      if (!node || node === document.body) return null;
      if (!node.dataset.walk) node.dataset.walk = String(Math.random()).slice(2);
      const style = getComputedStyle(node);
      const visible = (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0) || style.boxShadow !== 'none';
      return { key: node.dataset.walk, visible, name: `${node.tagName} ${(node.getAttribute('aria-label') || node.textContent || '').trim().slice(0, 30)}` };
    });
    if (!info) continue;
    if (seen.has(info.key)) break;
    seen.add(info.key);
    if (!info.visible) unfocused.push(info.name);
  }
  const missed = await page.evaluate((keys) => {
    // An open dialog holds the focus: its controls are the ones to reach.
    const scope = document.querySelector('dialog[open]') || document;
    const want = [...scope.querySelectorAll('button, a[href], input, summary, [tabindex="0"]')].filter((node) => {
      if (node.disabled || node.closest('[hidden], dialog:not([open]), details:not([open]) > :not(summary)')) return false;
      if (node.getClientRects().length === 0) return false;
      if (node.getAttribute('role') === 'tab' && node.tabIndex < 0) return false;
      if (node.type === 'radio' && !node.checked) return false;
      return true;
    });
    return want.filter((node) => !keys.includes(node.dataset.walk))
      .map((node) => `${node.tagName} ${(node.getAttribute('aria-label') || node.textContent || '').trim().slice(0, 30)}`);
  }, [...seen]);
  for (const control of missed) check(false, `${name}: Tab never reaches ${control}`);
  for (const control of unfocused) check(false, `${name}: no visible focus on ${control}`);
}

const resultTotal = async (page) => {
  const match = /共 ([\d,]+) 条/.exec((await page.locator('#result-count').textContent()) || '');
  return match ? Number(match[1].replaceAll(',', '')) : null;
};
const cardTexts = (scope) => scope.getByRole('article').evaluateAll((nodes) =>
  nodes.map((node) => (node.querySelector('.post-text') || {}).textContent || ''));

// ---- The walk -----------------------------------------------------------------------------

async function walk(fake) {
  const root = join(work, 'root');
  mkdirSync(root);
  const server = await serve(root, fake);
  const { url } = server;
  const page = await openPage(url);
  const feed = page.getByRole('feed');

  step('First run');
  await page.goto(url);
  const first = page.getByRole('button', { name: '扫码开始第一次备份' });
  await first.waitFor();
  const starts = await page.getByRole('button', { name: /^扫码开始/ }).evaluateAll((nodes) =>
    nodes.filter((node) => node.getClientRects().length > 0).length);
  check(starts === 1, `the first run shows ${starts} start buttons`);
  check(!(await page.getByRole('radio', { name: /深度扫描/ }).isVisible()), 'the modes show before 更多选项 is opened');
  check(await page.getByText('已保存的回忆随时可看').count() === 0, 'an empty data root promises saved memories');
  await view(page, 'welcome');
  await keyboard(page, 'the welcome');
  await page.getByText('更多选项').click();
  check(await page.getByRole('radio', { name: /深度扫描/ }).isVisible(), '更多选项 does not show the modes');
  check(await page.getByRole('spinbutton', { name: '图片下载线程' }).isVisible(), '更多选项 does not show the worker count');
  await accessibility(page, 'the first run with 更多选项');
  await page.getByText('更多选项').click();

  step('The first backup');
  await first.click();
  check(await until(() => page.getByText('上次备份已完成').isVisible(), 180000), 'the first backup did not complete');

  step('那年今日');
  const band = page.getByRole('region', { name: /^那年今日/ });
  check(await until(() => band.isVisible(), 10000), 'no memories band');
  const day = `${today.month}月${today.day}日`;
  check((await band.getByRole('heading', { level: 2 }).textContent()).includes(day), `the band does not name ${day}`);
  await view(page, 'timeline');
  // Cards scrolled past at full width, then the window shrinks: nothing keeps the old width.
  await page.setViewportSize(SIZES[1]);
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await page.waitForTimeout(200);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.setViewportSize(SIZES[0]);
  await page.waitForTimeout(200);
  await layout(page, 'the timeline shrunk from 1920 to 960');
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await layout(page, 'the end of the timeline shrunk from 1920 to 960');
  await page.setViewportSize({ width: 1240, height: 860 });
  await page.evaluate(() => window.scrollTo(0, 0));
  const expand = band.getByRole('button', { name: /^展开那年今日的全部/ });
  check((await expand.textContent()).includes(`${ON_THIS_DAY.length} 条`), `the band offers "${await expand.textContent()}"`);
  await expand.click();
  const inBand = await until(async () => {
    const texts = await cardTexts(band.locator('.memory-cards'));
    return texts.length === ON_THIS_DAY.length ? texts : null;
  }, 5000) || await cardTexts(band.locator('.memory-cards'));
  check(sameSet(inBand, ON_THIS_DAY), `the band shows [${inBand}], not [${ON_THIS_DAY}]`);
  for (const ago of [1, 3, 6]) {
    check(await band.getByRole('heading', { name: new RegExp(`^${ago} 年前的今天`) }).count() === 1, `no "${ago} 年前的今天"`);
  }
  await view(page, 'memories');
  await band.getByRole('button', { name: '收起那年今日' }).click();

  step('随机回忆');
  await band.getByRole('button', { name: '随机回忆' }).click();
  const random = page.locator('#random-post').getByRole('article');
  check(await until(() => random.isVisible(), 5000), '随机回忆 shows no post');
  const randomText = (await cardTexts(page.locator('#random-post')))[0];
  check(POSTS.some((post) => post.text === randomText), `随机回忆 shows "${randomText}"`);
  await accessibility(page, '随机回忆');
  await band.getByRole('button', { name: '收起' }).click();

  step('A day without memories');
  // Three days on, no earlier year has posts on that day: the band shows the nearest day.
  const later = await openPage(url);
  await later.clock.setFixedTime(new Date(Date.now() + 3 * 86400 * 1000));
  await later.goto(url);
  const nearest = later.getByRole('region', { name: /^那年今日/ });
  check(await until(() => nearest.isVisible(), 10000), 'no memories band on a day without memories');
  check(await until(async () => (await nearest.textContent()).includes(`这是离今天最近的 ${day}`), 5000),
    `a day without memories does not say it shows the nearest day: "${await nearest.textContent()}"`);
  await nearest.getByRole('button', { name: /^展开那年今日的全部/ }).click();
  const nearestShown = await until(async () => {
    const texts = await cardTexts(nearest.locator('.memory-cards'));
    return sameSet(texts, ON_THIS_DAY) ? texts : null;
  }, 5000);
  check(nearestShown, `the nearest day shows [${await cardTexts(nearest.locator('.memory-cards'))}], not [${ON_THIS_DAY}]`);
  await later.close();

  step('The scrubber');
  const rail = page.getByRole('navigation', { name: '按年份浏览' });
  await rail.getByRole('button', { name: new RegExp(`^${SCRUB_YEAR} 年`) }).click();
  const july = rail.getByRole('button', { name: /^7 月/ });
  check(await until(() => july.isVisible(), 5000), `the scrubber shows no months inside ${SCRUB_YEAR}`);
  check((await july.textContent()).includes(String(IN_JULY.length)), `7 月 says "${await july.textContent()}"`);
  await july.click();
  check(await until(async () => (await resultTotal(page)) === IN_JULY.length, 5000), `July: ${await resultTotal(page)} posts`);
  const julyShown = await until(async () => {
    const texts = await cardTexts(feed);
    return sameSet(texts, IN_JULY) ? texts : null;
  }, 5000);
  check(julyShown, `the month jump shows [${await cardTexts(feed)}], not [${IN_JULY}]`);
  await view(page, 'month');
  await keyboard(page, 'the month view');
  step('Back');
  await page.goBack();
  check(await until(async () => (await resultTotal(page)) === POSTS.filter((post) =>
    shanghai(post.time * 1000).year === SCRUB_YEAR).length, 5000), 'Back does not undo the month');
  await page.goBack();
  check(await until(async () => (await resultTotal(page)) === POSTS.length, 5000), 'Back does not undo the year');

  step('The chart');
  const bar = page.getByRole('region', { name: '档案统计' }).getByRole('button', { name: new RegExp(`^${SCRUB_YEAR} 年`) });
  await bar.click();
  check(await bar.getAttribute('aria-pressed') === 'true', 'a bar of the chart does not select its year');
  check(await rail.getByRole('button', { name: new RegExp(`^${SCRUB_YEAR} 年`) }).getAttribute('aria-pressed') === 'true',
    'the chart selects no year in the rail');
  await page.goBack();
  check(await until(async () => (await resultTotal(page)) === POSTS.length, 5000), 'Back does not undo the chart');

  step('Search');
  const search = page.getByRole('searchbox', { name: '搜索说说' });
  for (const [typed, expected, where] of SEARCHES) {
    await search.fill(typed);
    const found = await until(async () => {
      const texts = await cardTexts(feed);
      const applied = ((await page.locator('#result-count').textContent()) || '').includes(`含“${typed}”`);
      return applied && (await resultTotal(page)) === expected.length && sameSet(texts, expected) ? texts : null;
    }, 6000);
    check(found, `search "${typed}": [${await cardTexts(feed)}], not [${expected}]`);
    const all = Number((await page.getByRole('tab', { name: /^全部/ }).locator('.tab-count').textContent()).replaceAll(',', ''));
    check(all === expected.length, `search "${typed}": the tab 全部 says ${all}`);
    const years = await rail.locator('button.year[data-year]:not([data-year=""]) .year-count').allTextContents();
    const sum = years.reduce((total, text) => total + (Number(text.replaceAll(',', '')) || 0), 0);
    check(sum === expected.length, `search "${typed}": the years add up to ${sum}`);
    if (where) {
      check(await feed.getByText(new RegExp(`${where}.*中有“${typed}”`)).count() >= 1, `search "${typed}": no card says it matched in ${where}`);
    }
  }
  await view(page, 'search');
  await search.fill('');
  check(await until(async () => (await resultTotal(page)) === POSTS.length, 5000), 'clearing the search');

  step('People');
  await page.getByRole('button', { name: '人物' }).click();
  const people = page.getByRole('region', { name: '人物' });
  const jie = people.getByRole('listitem').filter({ hasText: '阿杰' });
  check(await until(() => jie.isVisible(), 5000), 'the people view does not list 阿杰');
  check((await jie.textContent()).includes('QQ 40004'), 'the people view does not give 阿杰\'s number');
  await view(page, 'people');
  await keyboard(page, 'the people view');
  await jie.getByRole('button', { name: /阿杰/ }).click();
  check(await until(async () => sameSet(await cardTexts(feed), byFriend(2)), 5000),
    `阿杰's posts: [${await cardTexts(feed)}], not [${byFriend(2)}]`);
  await page.getByRole('button', { name: '取消这个筛选' }).click();
  check(await until(async () => (await resultTotal(page)) === POSTS.length, 5000), 'clearing the person');

  step('The viewer');
  const opener = feed.getByRole('article').filter({ hasText: '第一次来海边' }).getByRole('button', { name: /^查看照片 1\// });
  await opener.click();
  const viewer = page.getByRole('dialog');
  await viewer.waitFor();
  const post = viewer.getByRole('complementary', { name: '这张照片所在的说说' });
  check((await post.textContent()).includes('第一次来海边'), 'the viewer does not show its post\'s text');
  check((await post.textContent()).includes('好羡慕'), 'the viewer does not show its post\'s comments');
  const title = viewer.getByRole('heading', { level: 2 });
  check(await until(async () => (await title.textContent()).includes(` / ${SAVED_PHOTOS} `), 5000),
    `the viewer says "${await title.textContent()}", not the true total ${SAVED_PHOTOS}`);
  await page.keyboard.press('End');
  check(await until(async () => (await title.textContent()).startsWith(`照片 ${SAVED_PHOTOS} / ${SAVED_PHOTOS}`), 5000), `End: "${await title.textContent()}"`);
  await page.keyboard.press('Home');
  check(await until(async () => (await title.textContent()).startsWith(`照片 1 / ${SAVED_PHOTOS}`), 5000), `Home: "${await title.textContent()}"`);
  const stage = page.locator('#viewer-stage');
  const box = await stage.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, -400);
  const reset = viewer.getByRole('button', { name: '适应窗口' });
  check(await until(() => reset.isVisible(), 3000), 'the wheel does not zoom');
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 60, box.y + box.height / 2 + 30);
  await page.mouse.up();
  const moved = await page.locator('#viewer-img').evaluate((img) => img.style.transform);
  check(/translate\((?!0px, 0px)/.test(moved), `a drag does not move the zoomed photo (${moved})`);
  await reset.click();
  check(await page.locator('#viewer-img').evaluate((img) => img.style.transform === ''), 'the reset keeps the zoom');
  const original = viewer.getByRole('link', { name: '打开原图' });
  check(/media\/[0-9a-f]{32}/.test(await original.getAttribute('href')), '打开原图 does not lead to the photo');
  await view(page, 'viewer');
  await keyboard(page, 'the viewer');
  // Home went to the first photo: its post is the one to go to.
  const shownText = await post.locator('.viewer-text').textContent();
  await viewer.getByRole('button', { name: '去看这条说说' }).click();
  check(await until(async () => !(await viewer.isVisible()), 3000), '去看这条说说 keeps the viewer open');
  const focused = await until(() => page.evaluate((text) => {
    const post = document.activeElement.closest('.post');
    return post && post.querySelector('.post-text').textContent === text ? 'yes' : null;
  }, shownText), 3000);
  check(focused, `去看这条说说 does not bring the post (the focus is on ${await page.evaluate(() =>
    document.activeElement.outerHTML.slice(0, 120))})`);

  step('The sticky bars and a focused photo');
  const photo = feed.getByRole('article').filter({ hasText: '七月去爬山' }).getByRole('button', { name: /^查看照片/ });
  await photo.evaluate((node) => window.scrollTo(0, node.getBoundingClientRect().top + window.scrollY - 60));
  await photo.focus();
  const covered = await photo.evaluate((node) => node.getBoundingClientRect().top - document.querySelector('.toolbar').getBoundingClientRect().bottom);
  check(covered >= 0, `the toolbar covers ${-covered} px of a focused photo`);

  step('Unsaved photos');
  await page.getByRole('region', { name: '档案统计' }).getByRole('button', { name: /^失败 \d+ 张/ }).click();
  check(await until(async () => sameSet(await cardTexts(feed), UNSAVED), 5000),
    `未保存的照片: [${await cardTexts(feed)}], not [${UNSAVED}]`);
  check(await page.getByRole('checkbox', { name: '未保存的照片' }).isChecked(), 'the filter is not shown as on');
  check(await feed.getByText('图片服务器拒绝（HTTP 404）').count() >= UNSAVED.length, 'the unsaved photos do not say why');
  check(await page.getByRole('button', { name: '全部重试' }).isVisible(), 'no 全部重试');
  await view(page, 'unsaved');
  await keyboard(page, 'the unsaved photos');
  // One retry: the card shows it, the task panel does not turn into a run.
  const retry = feed.getByRole('button', { name: /^重试第/ }).first();
  await retry.click();
  let tookOver = false;
  await until(async () => {
    const status = await page.evaluate(() => ({
      progress: !document.getElementById('progress').hidden,
      backfill: !document.getElementById('backfill').hidden,
    }));
    tookOver ||= status.progress;
    return !status.backfill && (await retry.isEnabled());
  }, 20000, 50);
  check(!tookOver, 'one retry took over the task panel with a progress bar');
  check(await page.getByText('上次备份已完成').count() === 0, 'the end of one retry reads as the end of a backup');
  await page.getByRole('button', { name: '取消这个筛选' }).click();

  step('A deep scan in plain words, then a pause');
  await page.getByText('更多选项').click();
  await page.getByRole('radio', { name: /深度扫描/ }).check();
  await page.getByRole('button', { name: '扫码更新备份' }).click();
  const plain = page.locator('#deep-plain');
  check(await until(async () => /^正在.*本次新增 \d+ 条说说/.test(await plain.textContent()), 60000),
    `the deep scan does not say what it does: "${await plain.textContent()}"`);
  check(/当前分段：/.test(await page.locator('#deep-label').textContent()), 'the deep scan loses its own label');
  await view(page, 'deep');
  await page.getByRole('button', { name: '停止' }).click();
  check(await until(() => page.getByText(/下次深度扫描会从第 \d+ 段接着扫/).isVisible(), 60000),
    'after a pause the next scan is not said to resume');

  step('Another account');
  await search.fill('海边');
  await until(async () => (await resultTotal(page)) === 1, 5000);
  const other = '271000';
  mkdirSync(join(root, other));
  for (const name of readdirSync(join(root, ACCOUNT))) {
    if (name.startsWith('archive.sqlite3')) cpSync(join(root, ACCOUNT, name), join(root, other, name));
  }
  writeFileSync(join(root, other, 'profile.json'), JSON.stringify({ nickname: '另一个', uin: other }));
  await page.getByRole('button', { name: /切换档案/ }).click();
  await page.getByRole('list', { name: '本机档案' }).getByRole('button', { name: /QQ 271000/ }).click();
  check(await until(async () => (await search.inputValue()) === '' && (await resultTotal(page)) === POSTS.length, 8000),
    'switching accounts keeps the old search');
  check(!decodeURIComponent(new URL(page.url()).hash).includes('海边'), 'switching accounts keeps the search in the URL');

  const violations = await page.evaluate(() => window.__violations || []);
  for (const violation of violations) problems.push(`policy violation: ${violation}`);
  await page.close();
  await stop(server.child);
}

// ---- A large archive, opt-in --------------------------------------------------------------

async function scale(source, fake) {
  const root = join(work, 'scale');
  cpSync(source, root, { recursive: true });
  const server = await serve(root, fake);
  const page = await openPage(server.url);
  const feed = page.getByRole('feed');
  let started = Date.now();
  await page.goto(server.url, { waitUntil: 'commit' });
  await feed.getByRole('article').first().waitFor({ timeout: 60000 });
  const firstPosts = Date.now() - started;
  await page.getByRole('region', { name: /^那年今日/ }).waitFor({ timeout: 60000 }).catch(() => {});
  const memories = Date.now() - started;
  const total = await resultTotal(page);
  // The first search may build the server's search text; the keystroke after it is the figure.
  const search = page.getByRole('searchbox', { name: '搜索说说' });
  const keystrokes = [];
  for (const letter of ['a', 'e']) {
    await search.focus();
    started = Date.now();
    await page.keyboard.type(letter);
    await until(async () => ((await page.locator('#result-count').textContent()) || '').includes(`含“${letter}”`), 20000, 5);
    keystrokes.push(Date.now() - started);
    await search.fill('');
    await until(async () => (await resultTotal(page)) === total, 10000, 20);
  }
  const rail = page.getByRole('navigation', { name: '按年份浏览' });
  await rail.locator('button.year[data-year]:not([data-year=""])').nth(1).click();
  const month = rail.locator('button.month').first();
  await month.waitFor({ timeout: 10000 });
  const yearTotal = await until(() => resultTotal(page), 5000);
  const wanted = Number((await month.locator('.year-count').textContent()).replaceAll(',', ''));
  started = Date.now();
  await month.click();
  await until(async () => (await resultTotal(page)) === wanted && wanted !== yearTotal, 10000, 5);
  const jump = Date.now() - started;
  log(`${total} posts: first posts ${firstPosts} ms, memories band ${memories} ms, one search keystroke ` +
    `${keystrokes[1]} ms (the first search ${keystrokes[0]} ms), one month jump ${jump} ms (aims 1000, 1000, 300, 300)`);
  await page.screenshot({ path: join(artifacts, 'recall-scale.png') });
  await page.close();
  await stop(server.child);
}

// ---- Run ----------------------------------------------------------------------------------

try {
  const scenarioFile = join(work, 'scenario.json');
  writeFileSync(scenarioFile, JSON.stringify(scenario));
  const fake = await startJsonLine(join(build, 'tools/fake_qzone/fake-qzone'), ['--scenario', scenarioFile], process.env);
  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  await walk(fake.value);
  const large = process.env.VELMORA_SCALE_ARCHIVE;
  if (large && existsSync(large)) await scale(large, fake.value);
  else if (large) log(`VELMORA_SCALE_ARCHIVE=${large} does not exist: the large archive is skipped`);
} catch (error) {
  failures.push(`stopped early: ${error.stack || error}`);
} finally {
  if (context) await context.close().catch(() => {});
  for (const child of children) await stop(child);
  rmSync(work, { recursive: true, force: true });
}

for (const problem of problems) failures.push(problem);
if (failures.length > 0) {
  for (const failure of failures) console.error(`recall_test: ${failure}`);
  process.exit(1);
}
log('ok');
