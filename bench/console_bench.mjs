// Times the console's monitoring pages in headless Chromium against the
// service that console_bench.sh starts: from navigation to a filled
// dashboard, ledger tree and file-flow table (real answers), the ledger tree
// opening every folder, and the file-flow table drawing 10,000 rows from an
// answer held in the browser; the first contentful paint and the switch to
// each page on its first visit (click to its content drawn with real answers).
// Each figure is the median of RUNS runs. Prints "name: value unit" lines.
import { execFileSync } from 'node:child_process';
import { chromium } from '../tests/e2e/node_modules/playwright-core/index.mjs';

const BASE = process.env.BENCH_BASE_URL;
const EMAIL = process.env.BENCH_ADMIN_EMAIL;
const PASSWORD = process.env.BENCH_ADMIN_PASSWORD;
const RECORDS = Number(process.env.BENCH_LEDGER_RECORDS || 0);
const RUNS = Number(process.env.BENCH_RUNS || 5);
const TIMEOUT_MS = 60000;

function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser']).toString().trim();
}

function median(values) {
  const s = values.slice().sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function login() {
  const resp = await fetch(BASE + '/api/v1/auth/login', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ email: EMAIL, password: PASSWORD }),
  });
  const json = await resp.json();
  if (!json.data || !json.data.token) throw new Error('login failed: ' + JSON.stringify(json));
  return json.data.token;
}

// A signed-in page: the session is in local storage before the console starts.
async function signedInPage(browser, token) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
  await context.addInitScript(([t, email]) => {
    localStorage.setItem('norrik_token', t);
    localStorage.setItem('norrik_email', email);
  }, [token, EMAIL]);
  const page = await context.newPage();
  page.setDefaultTimeout(TIMEOUT_MS);
  return page;
}

// Milliseconds from the click on a sidebar item to ready().
async function timeNavigation(page, key, ready) {
  const start = Date.now();
  await page.click(`.nav-item[data-page="${key}"]`);
  await ready();
  return Date.now() - start;
}

const SWITCH_PAGES = ['syncmap', 'alerts', 'assetops', 'fileflow', 'maintenance', 'devices', 'settings'];

// A page's content is drawn: it has children and no placeholder is left.
async function pageDrawn(page, key) {
  await page.waitForFunction((k) => {
    const el = document.getElementById(k + 'Content');
    return el && el.children.length > 0 && !el.querySelector('.placeholder');
  }, key);
}

function flowItems(n) {
  const items = [];
  for (let i = 0; i < n; i++) {
    items.push({
      id: 'f' + i, file_name: 'file-' + i + '.md', rel_path: 'lib/d' + (i % 100) + '/file-' + i + '.md', file_size: 1024 + i,
      file_type: 'md', file_mtime: '2026-12-29T10:00:00Z', operation: 'modified', operation_at: '2026-12-29T10:03:00Z',
      operator: 'bench', module_source: ['git', 'owui', 'lr'][i % 3], git_status: 'committed', git_at: '2026-12-29T10:01:00Z',
      git_commit_id: 'c' + i, last_commit_by: 'bench', owui_status: 'synced', owui_sync_at: '2026-12-29T10:02:00Z',
      owui_doc_id: 'owui-doc-' + i, lr_status: 'synced', lr_sync_at: '2026-12-29T10:03:00Z', lr_track_id: 'track-' + i, lr_doc_id: '',
    });
  }
  return items;
}

async function main() {
  const token = await login();
  const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true });
  const results = { dashboard: [], ledger: [], expand: [], fileflow: [], render: [], paint: [] };
  const switches = Object.fromEntries(SWITCH_PAGES.map((k) => [k, []]));
  let ledgerRows = 0;
  let flowRows = 0;
  try {
    for (let run = 0; run < RUNS; run++) {
      const page = await signedInPage(browser, token);
      const start = Date.now();
      await page.goto(BASE + '/');
      await page.locator('#dashboardHealthSection').waitFor();
      results.dashboard.push(Date.now() - start);

      results.ledger.push(await timeNavigation(page, 'syncmap', async () => {
        await page.locator('#syncmapBody tr.folder-row').first().waitFor();
      }));
      ledgerRows = Number((await page.textContent('#syncmapFoot')).match(/共 (\d+) 条记录/)[1]);
      const expandStart = Date.now();
      await page.click('#syncmapPage .page-actions button:has-text("全部展开")');
      await page.locator('#syncmapBody tr.file-row').first().waitFor();
      results.expand.push(Date.now() - expandStart);

      results.fileflow.push(await timeNavigation(page, 'fileflow', async () => {
        await page.locator('#fileflowTable tr.flow-row').first().waitFor();
      }));
      flowRows = Number((await page.textContent('#fileflowFoot')).match(/共 (\d+) 条记录/)[1]);

      // The table alone: the answer comes from the browser at once (its
      // JSON parse is included).
      const body = JSON.stringify({ code: 200, message: 'success', data: { items: flowItems(10000), total: 10000 } });
      await page.route('**/api/v1/file-flow*', (r) => r.fulfill({ status: 200, contentType: 'application/json', body }));
      await page.click('.nav-item[data-page="dashboard"]');
      results.render.push(await timeNavigation(page, 'fileflow', async () => {
        await page.locator('#fileflowFoot', { hasText: '共 10000 条记录' }).waitFor();
        await page.locator('#fileflowTable tr.flow-row').first().waitFor();
      }));
      await page.context().close();

      // Each page's first visit in a fresh session, in sidebar order.
      const fresh = await signedInPage(browser, token);
      await fresh.goto(BASE + '/');
      await pageDrawn(fresh, 'dashboard');
      results.paint.push(await fresh.evaluate(() => {
        const e = performance.getEntriesByName('first-contentful-paint')[0];
        return e ? Math.round(e.startTime) : NaN;
      }));
      for (const key of SWITCH_PAGES) {
        switches[key].push(await timeNavigation(fresh, key, () => pageDrawn(fresh, key)));
      }
      await fresh.context().close();
    }
  } finally {
    await browser.close();
  }
  console.log(`console_ledger_records: ${RECORDS} records`);
  console.log(`console_dashboard_filled: ${median(results.dashboard)} ms`);
  console.log(`console_ledger_tree_filled: ${median(results.ledger)} ms`);
  console.log(`console_ledger_tree_rows: ${ledgerRows} rows`);
  console.log(`console_ledger_tree_expand_all: ${median(results.expand)} ms`);
  console.log(`console_fileflow_filled: ${median(results.fileflow)} ms`);
  console.log(`console_fileflow_rows: ${flowRows} rows`);
  console.log(`console_fileflow_render_10000_rows: ${median(results.render)} ms`);
  console.log(`console_first_contentful_paint: ${median(results.paint)} ms`);
  for (const key of SWITCH_PAGES) console.log(`console_switch_${key}: ${median(switches[key])} ms`);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
