// The offline export in a real browser: a generated archive is exported by `velmora export`, its
// index.html opened from file:// in headless Chromium, and the page must load without errors or
// policy violations, show every post, filter by search text and category, and show every copied
// photo and emoji.
//
//   node tests/browser/export_test.mjs BUILD_DIR ARTIFACT_DIR
//
// BUILD_DIR holds velmora and tools/make_archive/velmora-make-archive; ARTIFACT_DIR receives
// export.png. Exits non-zero when any check failed, after listing every failure.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium, harness } from './support.mjs';

const { build, artifacts, failures, check, log, step } = harness('export_test');

const work = mkdtempSync(join(tmpdir(), 'velmora-browser-'));
try {
  const exportDir = join(work, 'export');
  const root = join(work, 'root');
  // Output is kept back; a failing command throws with its standard error in the message.
  const quiet = { stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 64 << 20 };
  execFileSync(join(resolve(build), 'tools/make_archive/velmora-make-archive'),
    ['--posts', '150', '--seed', '5', root], quiet);
  const printed = JSON.parse(execFileSync(join(resolve(build), 'velmora'),
    ['export', '--data-dir', root, '--account', '10001', exportDir], quiet).toString());
  check(printed.index === join(exportDir, 'index.html'), `velmora export printed ${printed.index}`);
  const manifest = JSON.parse(readFileSync(join(exportDir, 'manifest.json'), 'utf8'));
  const data = JSON.parse(readFileSync(join(exportDir, 'data.json'), 'utf8'));
  const copied = data.media.filter((row) => row.local_path !== null).length;
  check(manifest.posts === 150 && copied > 0, `unexpected export: ${JSON.stringify(manifest)}`);

  const context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = context.pages()[0] ?? await context.newPage();
    const problems = [];
    page.on('console', (message) => {
      if (message.type() === 'error' || /Content.Security.Policy/i.test(message.text())) {
        problems.push(`console ${message.type()}: ${message.text()}`);
      }
    });
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    page.on('requestfailed', (request) => problems.push(`request failed: ${request.url()}`));
    const base = pathToFileURL(exportDir).href + '/';
    page.on('request', (request) => {
      if (!request.url().startsWith(base)) problems.push(`request outside the folder: ${request.url()}`);
    });
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (event) => {
        window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
      });
    });

    await page.goto(base + 'index.html', { waitUntil: 'load' });
    const articles = page.locator('article');
    check(await articles.count() === manifest.posts,
      `articles: ${await articles.count()}, posts: ${manifest.posts}`);

    // Every copied photo and every emoji image decodes, once it is scrolled into view (the page
    // loads photos lazily).
    const images = await page.evaluate(async () => {
      const out = [];
      for (const img of document.querySelectorAll('.photos img, img.qq-emoji')) {
        img.scrollIntoView();
        if (!img.complete) {
          await new Promise((done) => { img.onload = done; img.onerror = done; });
        }
        out.push({ src: img.getAttribute('src'), width: img.naturalWidth });
      }
      window.scrollTo(0, 0);
      return out;
    });
    const photos = images.filter((image) => image.src.startsWith('media/'));
    check(photos.length === copied, `photo images: ${photos.length}, copied: ${copied}`);
    check(images.some((image) => image.src.startsWith('assets/emoji/')), 'no emoji image shown');
    for (const image of images) check(image.width > 0, `image did not load: ${image.src}`);

    const visible = () => page.locator('article:not([hidden])').count();
    const search = async (text) => { await page.fill('#search', text); };
    const choose = async (key) => { await page.selectOption('#category', key); };

    // A phrase of some post texts; comments, names and labels never hold it.
    const phrase = '期末考试终于结束了';
    const withPhrase = data.posts.filter((post) => post.content.includes(phrase));
    check(withPhrase.length > 0 && withPhrase.length < data.posts.length, 'phrase is not selective');
    await search(phrase);
    check(await visible() === withPhrase.length,
      `search: ${await visible()} shown, ${withPhrase.length} expected`);
    // The search is case-sensitive.
    const greeting = 'Happy New Year';
    const withGreeting = data.posts.filter((post) => post.content.includes(greeting)).length;
    await search(greeting);
    check(withGreeting > 0 && await visible() === withGreeting, `search: ${greeting}`);
    await search(greeting.toLowerCase());
    check(await visible() === 0, 'the search ignores case');

    await search('');
    for (const key of ['posts', 'interactions', 'gifts', 'blogs']) {
      await choose(key);
      const want = data.posts.filter((post) => post.category === key).length;
      check(await visible() === want, `category ${key}: ${await visible()} shown, ${want} expected`);
      const keys = await page.$$eval('article:not([hidden])', (cards) =>
        [...new Set(cards.map((card) => card.dataset.category))]);
      check(want === 0 || (keys.length === 1 && keys[0] === key), `category ${key} shows ${keys}`);
    }
    await choose('posts');
    await search(phrase);
    const both = withPhrase.filter((post) => post.category === 'posts').length;
    check(await visible() === both, `search and category: ${await visible()} shown, ${both} expected`);
    await choose('');
    await search('');
    check(await visible() === manifest.posts, 'clearing the filters does not show every card');

    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: join(artifacts, 'export.png') });

    const violations = await page.evaluate(() => window.__violations);
    for (const violation of violations) problems.push(`policy violation: ${violation}`);
    for (const problem of problems) check(false, problem);
  } finally {
    await context.close();
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

if (failures.length > 0) {
  for (const failure of failures) console.error(`export_test: ${failure}`);
  process.exit(1);
}
console.log('export_test: ok');
