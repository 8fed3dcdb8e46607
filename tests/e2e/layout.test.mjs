// Every page at a desktop and a phone size: no page wider than the screen,
// the navigation drawer of the phone, keyboard reach and contrast, and the
// document viewer's large-file and failure paths. One sign-in per size; the
// pages are visited in one pass that the checks share. Screenshots go to
// E2E_SCREENSHOT_DIR (else a temporary folder), never into the repository.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumPath, envelope, pageHelpers } from './support.mjs';

const BASE = process.env.E2E_BASE_URL;
const EMAIL = process.env.E2E_ADMIN_EMAIL;
const PASSWORD = process.env.E2E_ADMIN_PASSWORD;
const SHOTS = process.env.E2E_SCREENSHOT_DIR || mkdtempSync(join(tmpdir(), 'lorvane-layout-'));

// Each page as it opens; the manual-operations page once more with the red
// banner of held deletions (long paths, served by a browser route).
const PAGES = ['dashboard', 'syncmap', 'alerts', 'assetops', 'fileflow', 'maintenance', 'devices', 'settings']
  .map((key) => ({ key, shot: key }))
  .concat([{ key: 'assetops', shot: 'assetops-held', held: true }]);
const HELD = {
  items: Array.from({ length: 4 }, (_, i) => ({
    rel_path: '项目资料/二〇二五年度/很长的目录名称-without-any-break-' + 'x'.repeat(60) + '/文件' + i + '.md',
    registered_at: '2025-03-01T08:05:0' + i + 'Z', device: 'AAAAAAA-BBBBBBB', last_commit_by: 'amy',
  })),
  total: 4,
};
const SIZES = [
  { name: 'desktop', width: 1440, height: 900, drawer: false },
  { name: 'phone', width: 390, height: 844, drawer: true },
];

let browser;
let page;
const { openPage, toastSeen } = pageHelpers(() => page, EMAIL, PASSWORD);

before(async () => {
  assert.ok(BASE && EMAIL && PASSWORD, 'run through tests/e2e/run.sh');
  browser = await chromium.launch({ executablePath: chromiumPath(), headless: true });
  console.log(`screenshots: ${SHOTS}`);
});

after(async () => {
  if (browser) await browser.close();
});

// The page's content has been drawn (no placeholder left).
async function pageDrawn(key) {
  await page.waitForFunction((k) => {
    const el = document.getElementById(k + 'Content');
    return el && el.children.length > 0 && !el.querySelector('.placeholder');
  }, key);
}

async function widths() {
  return page.evaluate(() => ({ doc: document.documentElement.scrollWidth, body: document.body.scrollWidth, view: window.innerWidth }));
}

async function sidebarShown() {
  return page.evaluate(() => {
    const r = document.getElementById('sidebar').getBoundingClientRect();
    return r.right > 0 && r.left >= 0;
  });
}

// WCAG contrast of an element's text against the first opaque background
// behind it.
async function contrastOf(selector) {
  return page.locator(selector).first().evaluate((el) => {
    const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
    const lum = ([r, g, b]) => {
      const f = (v) => { const s = v / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    let bg = null;
    for (let n = el; n && !bg; n = n.parentElement) {
      const c = rgb(getComputedStyle(n).backgroundColor);
      if (c.length >= 3 && (c.length < 4 || c[3] > 0.9)) bg = c;
    }
    const a = lum(rgb(getComputedStyle(el).color));
    const b = lum(bg || [6, 7, 10]);
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  });
}

for (const size of SIZES) {
  test(`every page at ${size.width}x${size.height}: no sideways scroll, ${size.drawer ? 'the drawer opens and closes' : 'the sidebar stays'}`, async () => {
    const context = await browser.newContext({ locale: 'zh-CN', viewport: { width: size.width, height: size.height } });
    page = await context.newPage();
    page.setDefaultTimeout(15000);
    try {
      await page.goto(BASE + '/');
      await page.fill('#loginEmail', EMAIL);
      await page.fill('#loginPassword', PASSWORD);
      await page.click('#loginForm button[type="submit"]');
      await page.waitForSelector('#mainApp', { state: 'visible' });
      for (const { key, shot, held } of PAGES) {
        if (held) await page.route('**/api/v1/ops/held-deletions', (r) => r.fulfill(envelope(HELD)));
        if (size.drawer) {
          assert.equal(await sidebarShown(), false, `${key}: the drawer starts closed`);
          await page.click('#navToggle');
          assert.equal(await page.getAttribute('#navToggle', 'aria-expanded'), 'true');
          await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left >= 0);
        } else {
          assert.ok(await page.locator('#navToggle').isHidden(), 'no menu button on a desktop');
          assert.equal(await sidebarShown(), true);
        }
        await page.click(`.nav-item[data-page="${key}"]`);
        await pageDrawn(key);
        if (held) {
          await page.locator('#opsHeldBanner tbody tr').nth(HELD.items.length - 1).waitFor();
          const inner = await page.locator('#opsHeldBanner .held-list').evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth }));
          assert.ok(inner.scroll <= inner.client, `the held list scrolls sideways: ${JSON.stringify(inner)}`);
        }
        if (size.drawer) {
          await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
          assert.equal(await page.getAttribute('#navToggle', 'aria-expanded'), 'false');
        }
        const w = await widths();
        assert.ok(w.doc <= w.view && w.body <= w.view, `${key} is wider than the screen: ${JSON.stringify(w)}`);
        const title = await page.locator(`#${key}Page h1`).boundingBox();
        assert.ok(title.height < 40, `${key}: the title wraps (${title.height}px)`);
        await page.screenshot({ path: join(SHOTS, `${shot}-${size.name}.png`), fullPage: true });
        if (held) await page.unroute('**/api/v1/ops/held-deletions');
      }
      if (size.drawer) {
        // The drawer also closes on its scrim and on Escape.
        await page.click('#navToggle');
        await page.click('#navScrim', { position: { x: 370, y: 400 } });
        await page.waitForFunction(() => !document.body.classList.contains('nav-open'));
        await page.click('#navToggle');
        await page.keyboard.press('Escape');
        await page.waitForFunction(() => !document.body.classList.contains('nav-open'));
      }
    } finally {
      await context.close();
    }
  });
}

test('keyboard reach, visible focus and contrast; the viewer copes with large files and failures', async () => {
  const context = await browser.newContext({ locale: 'zh-CN', viewport: { width: 1440, height: 900 } });
  page = await context.newPage();
  page.setDefaultTimeout(15000);
  try {
    await page.goto(BASE + '/');
    await openPage('syncmap');
    // The library's file reaches the ledger through a scan when no other
    // test ran one before.
    await page.evaluate(() => window.APP.shell.request('POST', '/ops/library/scan'));
    const folder = page.locator('#syncmapBody tr.folder-row').first();
    for (let i = 0; i < 50 && !(await folder.count()); i++) {
      await page.click('#syncmapPage .page-actions button:has-text("刷新")');
      await page.waitForTimeout(200);
    }
    await folder.waitFor();
    // A folder row is reached by the keyboard and opens with Enter.
    await folder.focus();
    await page.keyboard.press('Tab');
    await page.keyboard.press('Shift+Tab');
    const focused = page.locator('#syncmapBody tr.folder-row:focus');
    assert.equal(await focused.count(), 1, 'the folder row takes the focus');
    const before = await focused.getAttribute('aria-expanded');
    const outline = await focused.evaluate((el) => getComputedStyle(el).outlineStyle);
    assert.notEqual(outline, 'none', 'keyboard focus is visible');
    await page.keyboard.press('Enter');
    await page.waitForFunction((b) => {
      const el = document.activeElement;
      return el && el.matches('tr.folder-row') && el.getAttribute('aria-expanded') !== b;
    }, before);

    // Muted small text and the primary button read at 4.5:1 at least.
    const muted = await contrastOf('#syncmapFoot');
    assert.ok(muted >= 4.5, 'muted text contrast ' + muted.toFixed(2));
    await page.click('.nav-item[data-page="maintenance"]');
    await pageDrawn('maintenance');
    const primary = await contrastOf('#maintenanceContent .btn.primary');
    assert.ok(primary >= 4.5, 'primary button contrast ' + primary.toFixed(2));

    // A 16 MB Markdown file is shown as the first part in plain text with a
    // link to the raw file, instead of nothing.
    const big = '# 大文件\n\n' + '- 条目 [链接](http://example.com) **粗体** > 引用\n'.repeat(16 * 1024 * 1024 / 48);
    await page.route('**/api/v1/viewer/big.md', (r) => r.fulfill(envelope({ path: 'big.md', type: 'markdown', content: big })));
    await page.evaluate(() => window.APP.shell.openViewer('big.md'));
    const m = page.locator('#modalContainer .modal.viewer');
    await m.locator('.viewer-note button', { hasText: '查看原始文件' }).waitFor();
    const shown = await m.locator('pre.plain').evaluate((el) => el.textContent.length);
    assert.ok(shown > 0 && shown <= 256 * 1024, 'the first part only: ' + shown);
    await page.keyboard.press('Escape');

    // A renderer that fails ends in an error toast, not in silence.
    await page.route('**/api/v1/viewer/broken.md', (r) => r.fulfill(envelope({ path: 'broken.md', type: 'markdown', content: '# x' })));
    await page.evaluate(() => {
      window.marked = { parse() { throw new RangeError('Maximum call stack size exceeded'); } };
      window.APP.shell.openViewer('broken.md');
    });
    await toastSeen('文件显示失败', 'error');
    // A failed request does too, in Chinese.
    await page.route('**/api/v1/viewer/gone.md', (r) => r.abort('failed'));
    await page.evaluate(() => window.APP.shell.openViewer('gone.md'));
    await toastSeen('打开文件失败：', 'error');
  } finally {
    await context.close();
  }
});
