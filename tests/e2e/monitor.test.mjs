// The monitoring pages (dashboard, ledger tree with history and viewer, file
// flow) in a real browser against the real binary that run.sh starts. The
// library gets files whose names are markup and a commit whose message holds
// a script tag; the real ledger, git history and file flow show them. Cases
// the service cannot produce on its own (deleted records, gaps, 10,000 rows,
// failures) are answered by routes in the browser. Screenshots go to
// E2E_SCREENSHOT_DIR or a fresh temp folder.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumPath, envelope, failure, pageHelpers } from './support.mjs';

const BASE = process.env.E2E_BASE_URL;
const EMAIL = process.env.E2E_ADMIN_EMAIL;
const PASSWORD = process.env.E2E_ADMIN_PASSWORD;
const LIBRARY = process.env.E2E_LIBRARY;
const SHOTS = process.env.E2E_SCREENSHOT_DIR || mkdtempSync(join(tmpdir(), 'lorvane-shots-'));
const XSS_NAME = '<img src=x onerror=alert(1)>.md';
// A folder of its own: other browser tests use the same name elsewhere.
const XSS_PATH = 'monitor/' + XSS_NAME;
const SCRIPT_MESSAGE = '<script>window.__xss = 1</script> touched ' + XSS_PATH;
const XSS_BODY = '# 标题\n\n<script>window.__xss = 1</script>\n\n<img src=x onerror="window.__xss = 1">\n\n正文 **加粗**\n';

let browser;
let page;
const { toastSeen, modal } = pageHelpers(() => page, EMAIL, PASSWORD);
let dialogs;

async function api(method, path, token, body) {
  const resp = await fetch(BASE + '/api/v1' + path, {
    method,
    headers: Object.assign({ 'Content-Type': 'application/json' }, token ? { Authorization: 'Bearer ' + token } : {}),
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return resp.json();
}

// The library gets a file named as markup and a nested folder, the baseline
// commit puts them into git and the ledger, and one more commit carries a
// script tag in its message (made with git itself: the service writes its
// own messages).
async function seedLibrary() {
  const login = await api('POST', '/auth/login', null, { email: EMAIL, password: PASSWORD });
  const token = login.data.token;
  mkdirSync(join(LIBRARY, 'monitor'), { recursive: true });
  mkdirSync(join(LIBRARY, 'notes', 'deep'), { recursive: true });
  writeFileSync(join(LIBRARY, XSS_PATH), XSS_BODY);
  writeFileSync(join(LIBRARY, 'notes', 'deep', 'a.md'), '# a\n');
  const commit = await api('POST', '/ops/git/commit-full', token);
  assert.equal(commit.code, 200, JSON.stringify(commit));
  writeFileSync(join(LIBRARY, XSS_PATH), XSS_BODY + '\n更多\n');
  const git = (...args) => execFileSync('git', ['-C', LIBRARY, '-c', 'user.name=e2e', '-c', 'user.email=e2e@example.com', ...args]);
  git('add', '--', XSS_PATH);
  git('commit', '-q', '-m', SCRIPT_MESSAGE);
}

before(async () => {
  assert.ok(BASE && EMAIL && PASSWORD && LIBRARY, 'run through tests/e2e/run.sh');
  await seedLibrary();
  browser = await chromium.launch({ executablePath: chromiumPath(), headless: true });
});

after(async () => {
  if (browser) await browser.close();
  console.log(`screenshots: ${SHOTS}`);
});

beforeEach(async () => {
  const context = await browser.newContext({ locale: 'zh-CN', viewport: { width: 1400, height: 1000 } });
  page = await context.newPage();
  page.setDefaultTimeout(10000);
  dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.type()); d.dismiss(); });
  await page.goto(BASE + '/');
});

afterEach(async () => {
  // Outside text never ran: no dialog, no flag, no handler attribute.
  assert.deepEqual(dialogs, []);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.locator('[onerror], .page-content script, #modalContainer script').count(), 0);
  await page.context().close();
});

async function signIn() {
  await page.fill('#loginEmail', EMAIL);
  await page.fill('#loginPassword', PASSWORD);
  await page.click('#loginForm button[type="submit"]');
  await page.waitForSelector('#mainApp', { state: 'visible' });
}

async function openPage(key) {
  await signIn();
  await page.click(`.nav-item[data-page="${key}"]`);
}

// The page never scrolls sideways, however long the names.
async function assertNoSidewaysScroll() {
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 1, `page is ${overflow}px wider than the window`);
}

function count(reqs, fragment) { return reqs.filter((u) => u.includes(fragment)).length; }
function trackRequests() {
  const urls = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/v1/')) urls.push(r.method() + ' ' + decodeURIComponent(u.pathname + u.search));
  });
  return urls;
}

const SYNCED = 'f'.repeat(64);
function ledgerItem(path, extra) {
  return Object.assign({
    id: 'id-' + path, rel_path: path, file_hash: SYNCED, sync_hash: SYNCED, git_hash: SYNCED, owui_hash: SYNCED,
    lr_hash: SYNCED, file_size: 2048, file_type: 'md', file_mtime: '2026-12-01T08:00:00Z', git_commit_id: 'abcdef1234567',
    last_commit_by: 'Alice', syncthing_device_id: '', git_status: 'committed', is_deleted: false, git_at: '2026-12-01T08:01:00Z',
    owui_kb_name: 'kb', owui_doc_id: 'owui-doc', owui_chunks: 1, owui_sync_at: '2026-12-01T08:02:00Z', owui_duration: 10,
    owui_status: 'synced', lr_kb_name: 'kb', lr_track_id: 'track-1', lr_doc_id: 'lr-doc', lr_error: '', lr_chunks: 1,
    lr_sync_at: '2026-12-01T08:03:00Z', lr_duration: 20, lr_status: 'synced', created: '2026-12-01T08:00:00Z',
    updated: '2026-12-01T08:03:00Z',
  }, extra);
}
function tree(items) { return envelope({ items, total: items.length }); }

// ---- Dashboard ----

const DASH_STATS = {
  last_auto_audit_at: '2026-12-30T10:00:00Z', last_auto_audit_cost: 42, last_auto_audit_error: 'store <b>busy</b>',
  critical_alerts: 3,
  doc: { total: 11, modified_today: 12, healthy: 13, active: 14 },
  gitea: { repo_docs_total: 21, today_changed_docs: 22, today_commit_people: 23, today_commit_count: 24, changed_not_committed: 25 },
  owui: { today_added: 31, today_deleted: 32, today_updated: 33, debouncing_pending: 35 },
  lightrag: { today_added: 41, today_deleted: 42, today_updated: 43, debouncing_pending: 45 },
  health_index: { owui: { compliant: 34, total: 11 }, lightrag: { compliant: 44, total: 11 } },
};
const SERVICES = ['lightrag', 'owui', 'syncthing', 'recordbase', 'gitea', 'ollama', 'reranker', 'asr_edge'].map((name, i) => ({
  name, status: i === 3 ? 'down' : (i === 4 ? 'degraded' : 'healthy'), latency_ms: 10 + i,
  last_check: '2026-12-30T10:00:00Z', uptime_24h: 99.25, error: i === 3 ? '<script>x</script> 连接被拒绝' : undefined,
}));

// The starts of the last n hours, the current one last, as the trends
// route gives them: the chart shows only the last 24 hours.
function lastHours(n) {
  const hour = 3600 * 1000;
  const now = Math.floor(Date.now() / hour) * hour;
  return Array.from({ length: n }, (_, i) => new Date(now - (n - 1 - i) * hour).toISOString().replace('.000Z', 'Z'));
}

async function routeDashboard({ stats = DASH_STATS, trends, services = SERVICES, watcher } = {}) {
  await page.route('**/api/v1/dashboard/stats', (r) => r.fulfill(envelope(stats)));
  await page.route('**/api/v1/dashboard/trends?hours=24', (r) => r.fulfill(envelope(trends || {
    time_buckets: lastHours(6),
    owui_success: [99, 10, 20, 0, 40, 5], lr_success: [1, 1, 1, 1, 1, 1], owui_avg_ms: [1, 1, 1, 1, 1, 1],
    lr_avg_ms: [7, 100, 50, 0, 0, 25], changes: [3, 0, 0, 1, 0, 2], failures: [0, 0, 2, 0, 0, 0],
  })));
  await page.route('**/api/v1/health', (r) => r.fulfill(envelope({ services })));
  await page.route('**/api/v1/watcher/status', (r) => r.fulfill(envelope(watcher || {
    available: true, last_event_id: 900, events_read: 880, event_gaps: 2, missed_events: 17, cursor_resets: 0, refused_paths: 0,
  })));
}

async function statValue(label) {
  return page.locator('#dashboardContent .stat-card', { has: page.locator('.stat-label', { hasText: new RegExp('^' + label + '$') }) })
    .locator('.stat-value').textContent();
}

test('dashboard: key figures, trends, health cards, the watcher gap hint', async () => {
  await routeDashboard();
  await signIn();
  await page.locator('#dashboardHealthSection').waitFor();
  const expected = {
    'Doc 文档总数': '11', 'Doc 今日修改': '12', 'Doc 健康文档': '13', 'Doc 当前活跃': '14', '接口健康指数': '7/8', '严重告警': '3',
    'Gitea 仓库文档总数': '21', 'Gitea 今日变更提交文档数': '22', 'Gitea 今日提交人数': '23', 'Gitea 今日提交次数': '24',
    'Gitea 变更未提交数': '25', 'OWUI 今日新增': '31', 'OWUI 今日删除': '32', 'OWUI 今日更新': '33', 'OWUI 合规/总数': '34/11',
    'OWUI 消抖中待处理': '35', 'LightRAG 今日新增': '41', 'LightRAG 今日删除': '42', 'LightRAG 今日更新': '43',
    'LightRAG 合规/总数': '44/11', 'LightRAG 消抖中待处理': '45',
  };
  for (const [label, value] of Object.entries(expected)) assert.equal(await statValue(label), value, label);
  assert.match(await page.locator('.stat-card', { hasText: '严重告警' }).locator('.stat-value').getAttribute('class'), /danger/);
  // Health and alerts come first; then the health cards, one panel per pipeline, the charts.
  assert.deepEqual(await page.$$eval('#dashboardContent > *', (els) => els.map((e) => e.id)),
    ['dashboardTopStats', 'dashboardHealthSection', 'dashboardPipelines', 'dashboardCharts']);
  assert.deepEqual(await page.locator('#dashboardPipelines .pipeline-card > .card-title').allTextContents(),
    ['Git', 'Open WebUI', 'LightRAG']);
  const audit = await page.textContent('#dashboardTopStats .audit-line');
  assert.match(audit, /^最后一次自动核对：.+ · 42ms · 错误：store <b>busy<\/b>$/);

  // 24-hour charts of the hourly statistics: 24 bars each, red only for failures.
  const charts = page.locator('#dashboardCharts .chart');
  assert.deepEqual(await charts.locator('.card-title').allTextContents(), ['每小时变更', '每小时上传成功', '每小时失败', 'LightRAG 平均耗时']);
  for (let i = 0; i < 4; i++) assert.equal(await charts.nth(i).locator('rect').count(), 24);
  assert.equal(await page.textContent('#chartChanges .chart-total'), '合计 6');
  assert.equal(await page.textContent('#chartUploads .chart-total'), '合计 180');
  assert.equal(await page.textContent('#chartFailures .chart-total'), '合计 2');
  assert.equal(await page.textContent('#chartLrLatency .chart-total'), '峰值 100ms');
  assert.equal(await page.locator('#dashboardCharts rect.bad').count(), 1);
  assert.equal(await page.locator('#chartUploads rect.bad').count(), 0);

  // Health: display names in order, the watcher beside Syncthing, errors as text.
  const health = page.locator('#dashboardHealthSection');
  assert.ok((await health.textContent()).includes('每 30 秒自动探测'));
  assert.deepEqual(await health.locator('.health-name').allTextContents(), ['LightRAG', 'Open WebUI', 'Syncthing',
    'Syncthing 事件监听', 'RecordBase', 'Gitea', 'Ollama (Embedding)', 'Reranker', '边缘 ASR 网关']);
  const down = health.locator('.health-card[data-service="recordbase"]');
  assert.equal(await down.locator('.badge').textContent(), '离线');
  assert.equal(await down.locator('.health-error').textContent(), '说明：<script>x</script> 连接被拒绝');
  assert.equal(await down.locator('.health-error').getAttribute('title'), '<script>x</script> 连接被拒绝');
  assert.ok((await down.textContent()).includes('延迟 13ms · 24 小时可用率 99.3%'));
  assert.ok((await down.textContent()).includes('最近检查: '));
  const watcher = page.locator('#dashboardWatcher');
  assert.ok((await watcher.textContent()).includes('事件缺口: 2 次 · 丢失事件: 17 条'));
  assert.ok((await watcher.textContent()).includes('文件库扫描'));
  assert.equal(await health.locator('.card-title', { hasText: '沙盒联调' }).count(), 1);
  await page.screenshot({ path: join(SHOTS, 'dashboard.png'), fullPage: true });
});

test('dashboard: real backend answers, probe, test link and both sandbox buttons', async () => {
  const urls = trackRequests();
  await signIn();
  await page.locator('#dashboardHealthSection').waitFor();
  assert.equal(count(urls, 'POST /api/v1/health/probe'), 0, 'the load never probes');
  for (const path of ['/dashboard/stats', '/dashboard/trends?hours=24', '/health', '/watcher/status']) {
    assert.equal(count(urls, 'GET /api/v1' + path), 1, path);
  }
  assert.match(await statValue('接口健康指数'), /^\d+\/\d+$/);
  // Without Syncthing the watcher has read nothing: no gap, no hint.
  const watcher = await page.textContent('#dashboardWatcher');
  assert.ok(watcher.includes('事件缺口: 0 次 · 丢失事件: 0 条'), watcher);
  assert.ok(!watcher.includes('文件库扫描'));
  // Without an API key listening is paused, and the card says so.
  assert.equal(await page.textContent('#dashboardWatcher .badge'), '已暂停');
  assert.ok(watcher.includes('事件监听已暂停'), watcher);

  const old = await page.$('#dashboardHealthSection');
  await page.click('#dashboardHealthSection button:has-text("立即刷新")');
  await page.waitForFunction((el) => !el.isConnected, old);
  await page.locator('#dashboardHealthSection').waitFor();
  assert.equal(count(urls, 'POST /api/v1/health/probe'), 1);

  await page.locator('.health-card[data-service="gitea"] button', { hasText: '连通测试' }).click();
  let m = await modal();
  assert.equal(await m.locator('.modal-title').textContent(), '连通性测试 · Gitea');
  const heads = await m.locator('.test-section h4').allTextContents();
  assert.deepEqual([heads[0], heads[1], heads[3]], ['请求地址', '探测结果', '完整 JSON']);
  assert.ok(['远端响应 JSON', '远端响应正文'].includes(heads[2]));
  assert.match(await m.locator('.test-section pre').first().textContent(), /"service": "gitea"/);
  await page.keyboard.press('Escape');

  for (const [label, title, path, body] of [
    ['LightRAG 测试', 'LightRAG 沙盒结果', '/health/sandbox/lightrag', { text: '# sandbox\nhello' }],
    ['OWUI 测试', 'OWUI 沙盒结果', '/health/sandbox/owui', { content: '# sandbox\nhello', filename: 'sandbox.md' }]]) {
    const [resp] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith(path)),
      page.click(`#dashboardHealthSection button:has-text("${label}")`),
    ]);
    assert.deepEqual(resp.request().postDataJSON(), body);
    if (resp.status() === 200) {
      m = await modal();
      assert.equal(await m.locator('.modal-title').textContent(), title);
      await page.keyboard.press('Escape');
    } else {
      await page.locator('#toastContainer .toast.error').first().waitFor();
    }
  }
});

test('dashboard: the 30 s probe runs while open and stops on leaving', async () => {
  await page.clock.install();
  await page.reload();
  await routeDashboard();
  let probes = 0;
  await page.route('**/api/v1/health/probe', (r) => { probes++; r.fulfill(envelope({ services: SERVICES })); });
  await signIn();
  await page.locator('#dashboardHealthSection').waitFor();
  await page.clock.runFor(29000);
  assert.equal(probes, 0);
  await page.clock.runFor(1500);
  await page.waitForFunction(() => document.querySelector('#dashboardHealthSection'));
  for (let i = 0; i < 40 && probes === 0; i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(probes, 1);
  await page.route('**/api/v1/sync-map/tree*', (r) => r.fulfill(tree([])));
  await page.click('.nav-item[data-page="syncmap"]');
  await page.clock.runFor(95000);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(probes, 1);
});

test('dashboard: a failing call shows the error, a failing probe toasts, the console stays usable', async () => {
  await routeDashboard();
  await page.unroute('**/api/v1/dashboard/stats');
  await page.route('**/api/v1/dashboard/stats', (r) => r.fulfill(failure('统计 <i>不可用</i>')));
  await signIn();
  await page.locator('#dashboardContent .panel-error', { hasText: '加载失败：统计 <i>不可用</i>' }).waitFor();
  // A call that never answers in time: the watcher's counters alone may fail.
  await page.unroute('**/api/v1/dashboard/stats');
  await page.route('**/api/v1/dashboard/stats', (r) => r.fulfill(envelope(DASH_STATS)));
  await page.unroute('**/api/v1/watcher/status');
  await page.route('**/api/v1/watcher/status', (r) => r.abort('timedout'));
  await page.route('**/api/v1/health/probe', (r) => r.fulfill(failure('探测失败')));
  await page.click('.nav-item[data-page="dashboard"]');
  await page.locator('#dashboardHealthSection').waitFor();
  assert.equal(await page.locator('#dashboardWatcher').count(), 0);
  await page.click('#dashboardHealthSection button:has-text("立即刷新")');
  await toastSeen('健康检查刷新失败: 探测失败', 'error');
  assert.equal(await page.locator('#dashboardHealthSection').count(), 1);
  await page.click('.nav-item[data-page="devices"]');
  await page.locator('#devicesContent .stat-grid').waitFor();
});

test('dashboard: empty answers show zeros and no trend bars', async () => {
  await routeDashboard({ stats: {}, trends: { time_buckets: [] }, services: [] });
  await signIn();
  await page.locator('#dashboardHealthSection').waitFor();
  assert.equal(await statValue('Doc 文档总数'), '0');
  assert.equal(await statValue('接口健康指数'), '0/0');
  assert.equal(await statValue('OWUI 合规/总数'), '0/0');
  assert.equal(await page.locator('#dashboardCharts rect[height]:not([height="0"])').count(), 0);
  assert.equal(await statValue('严重告警'), '0');
  assert.doesNotMatch(await page.locator('.stat-card', { hasText: '严重告警' }).locator('.stat-value').getAttribute('class'), /danger/,
    'a 0 is not red');
  assert.match(await page.textContent('#dashboardTopStats .audit-line'), /^最后一次自动核对：尚未执行$/);
});

// ---- Ledger ----

test('ledger: the real tree, the viewer and the history keep markup as text', async () => {
  const urls = trackRequests();
  await openPage('syncmap');
  // Folders of synced files start closed (the engines' doubles may have
  // synced them already).
  await page.locator('#syncmapBody tr.folder-row').first().waitFor();
  await page.click('#syncmapPage .page-actions button:has-text("全部展开")');
  const row = page.locator('#syncmapBody tr.file-row', { has: page.locator('.file-name', { hasText: XSS_NAME }) });
  await row.waitFor();
  const folders = await page.locator('#syncmapBody .folder-name').allTextContents();
  assert.ok(folders.includes('monitor/') && folders.includes('notes/') && folders.includes('deep/'), folders.join());
  assert.equal(await page.locator('.folder-row', { hasText: 'notes/' }).locator('.folder-count').textContent(), '1 个文件');
  assert.equal(await page.locator('.folder-row', { hasText: 'notes/' }).locator('.folder-count').getAttribute('title'),
    '该目录及子目录下的文件数');
  assert.equal(await row.locator('.file-name').getAttribute('title'), XSS_PATH);
  assert.match(await row.locator('.st-git').getAttribute('title'), /提交人: /);
  assert.equal(await row.locator('.st-git .badge').textContent(), '已提交');
  assert.match(await row.locator('.file-size').getAttribute('title'), /^Syncthing \/ 磁盘\n哈希: [0-9a-f]{64}\n时间: /);
  assert.deepEqual(await page.locator('.ledger-table th').allTextContents(), ['路径 / 大小 / 修改时间', 'Git', 'OWUI', 'LR', '操作']);
  assert.match(await page.textContent('#syncmapFoot'),
    // Other test files may leave deleted records in the shared ledger.
    /^(共 \d+ 条记录|显示 \d+ 条 · 共 \d+ 条 · 已隐藏 \d+ 条已删除（勾选「显示已删除」可查看）) · 状态列悬停查看各平台哈希与时间 · 大小悬停查看 Sync 哈希 · 每 10 秒自动刷新 · 最近刷新：/);
  assert.match(await page.textContent('#syncmapStatus'), /^每 10 秒自动刷新 · 最近刷新：/);
  await page.screenshot({ path: join(SHOTS, 'ledger.png'), fullPage: true });

  // The viewer renders the Markdown, sanitised.
  await row.locator('.file-name').click();
  let m = await modal();
  assert.equal(await m.locator('.modal-title').textContent(), XSS_PATH);
  assert.equal(await m.locator('.markdown-body h1').textContent(), '标题');
  assert.equal(await m.locator('.markdown-body strong').textContent(), '加粗');
  assert.ok(urls.some((u) => u.startsWith('GET /api/v1/viewer/' + XSS_PATH)));
  await page.screenshot({ path: join(SHOTS, 'viewer.png') });
  await page.keyboard.press('Escape');

  // History: the commit whose message carries a script tag, as text.
  await row.locator('button', { hasText: '历史' }).click();
  m = await modal();
  assert.equal(await m.locator('.modal-title').textContent(), '操作历史');
  assert.match(await m.getAttribute('class'), /\bxwide\b/);
  const entry = m.locator('.history-entry', { hasText: SCRIPT_MESSAGE });
  await entry.waitFor();
  assert.match(await entry.locator('.history-head').textContent(), /^[0-9a-f]{8} · modified · e2e$/);
  assert.deepEqual(await m.locator('.history-th').allTextContents(), ['操作时间', 'GIT 记录', 'OWUI 记录', 'LR 记录']);
  assert.deepEqual(await m.locator('select option').allTextContents(), ['全部操作', '新增', '修改', '删除', '重命名']);
  await page.screenshot({ path: join(SHOTS, 'history.png') });
  const hash = (await entry.locator('.history-head').textContent()).slice(0, 5);
  await m.locator('.history-search').fill(hash.toUpperCase());
  assert.equal(await m.locator('.history-entry').count(), 1);
  await m.locator('.history-search').fill('no-such-entry');
  await m.locator('.panel-empty', { hasText: '暂无历史记录' }).waitFor();
  await m.locator('.history-search').fill('');
  const filtered = page.waitForRequest((r) => r.url().includes('/history?'));
  await m.locator('select').selectOption('deleted');
  await m.locator('.history-from').fill('2026-01-01T00:00:00');
  await m.locator('button', { hasText: '筛选' }).click();
  const q = new URL((await filtered).url()).searchParams;
  assert.equal(q.get('action'), 'deleted');
  assert.equal(q.get('from'), new Date('2026-01-01T00:00:00').toISOString());
  await m.locator('.panel-empty', { hasText: '暂无历史记录' }).waitFor();
});

test('ledger: abnormal folders open, deleted items hide, buttons expand, collapse and find the latest', async () => {
  const items = [
    ledgerItem('ok/fine.md'),
    ledgerItem('bad/broken.md', { owui_status: 'failed', file_mtime: '2026-12-02T08:00:00Z' }),
    ledgerItem('drift/nohash.md', { owui_hash: '' }),
    ledgerItem('gone/old.md', { git_status: 'pending_delete', file_mtime: '2026-12-29T08:00:00Z' }),
    ledgerItem('ok/sub/latest.md', { file_mtime: '2026-12-20T08:00:00Z', lr_status: 'updating' }),
    ledgerItem('ok/sub/deep/x.md', { file_mtime: '2026-12-20T08:00:00Z' }),
    ledgerItem('top.md', { lr_error: 'boom', lr_status: 'failed' }),
  ];
  const urls = trackRequests();
  await page.route('**/api/v1/sync-map/tree*', (r) => r.fulfill(tree(items)));
  await openPage('syncmap');
  await page.locator('#syncmapBody tr.file-row').first().waitFor();
  const visibleFiles = async () => page.locator('#syncmapBody tr.file-row .file-name').allTextContents();
  // bad/ (failed) and drift/ (empty OWUI hash) open; ok/ and ok/sub/ open for the LR "updating" below them.
  assert.deepEqual(await visibleFiles(), ['broken.md', 'nohash.md', 'latest.md', 'fine.md', 'top.md']);
  assert.deepEqual(await page.locator('#syncmapBody .folder-name').allTextContents(),
    ['bad/', 'drift/', 'ok/', 'sub/', 'deep/']);
  assert.equal(await page.locator('.folder-row', { hasText: 'deep/' }).locator('.chevron').textContent(), '▶');
  assert.match(await page.textContent('#syncmapFoot'),
    /^显示 6 条 · 共 7 条 · 已隐藏 1 条已删除（勾选「显示已删除」可查看） · /);
  const lr = page.locator('tr.file-row', { hasText: 'top.md' }).locator('.st-lr');
  assert.equal(await lr.getAttribute('title'), 'LightRAG\n哈希: ' + SYNCED + '\n时间: ' +
    await page.evaluate(() => new Date('2026-12-01T08:03:00Z').toLocaleString(undefined, { year: 'numeric', month: '2-digit',
      day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false })) +
    '\nTrack: track-1\nDoc: lr-doc\n错误: boom');
  assert.equal(await page.locator('tr.file-row', { hasText: 'latest.md' }).locator('.st-lr .badge').textContent(), '待处理');

  // Closing by hand is remembered even for an abnormal folder.
  await page.click('.folder-row:has-text("bad/")');
  assert.deepEqual(await visibleFiles(), ['nohash.md', 'latest.md', 'fine.md', 'top.md']);
  await page.click('.folder-row:has-text("deep/")');
  assert.ok((await visibleFiles()).includes('x.md'));

  await page.click('#syncmapPage .page-actions button:has-text("全部折叠")');
  assert.deepEqual(await visibleFiles(), ['top.md']);
  await page.click('#syncmapPage .page-actions button:has-text("全部展开")');
  assert.deepEqual(await visibleFiles(), ['broken.md', 'nohash.md', 'x.md', 'latest.md', 'fine.md', 'top.md']);

  // The latest visible change: two equal times, the later in the list wins.
  await page.click('#syncmapPage .page-actions button:has-text("全部折叠")');
  await page.click('#syncmapPage .page-actions button:has-text("最近修改")');
  await page.locator('tr.file-row.highlight', { hasText: 'x.md' }).waitFor();

  // Deleted items: shown with the suffix and without a viewer button.
  await page.check('#syncmapShowDeleted');
  const gone = page.locator('tr.file-row', { hasText: 'old.md' });
  await gone.waitFor();
  assert.equal(await gone.locator('.file-name').textContent(), 'old.md（已删除）');
  assert.equal(await gone.locator('button.file-name').count(), 0);
  assert.match(await page.textContent('#syncmapFoot'), /^共 7 条记录 · /);
  await page.uncheck('#syncmapShowDeleted');
  await page.locator('tr.file-row', { hasText: 'old.md' }).waitFor({ state: 'detached' });

  // Every keystroke reloads with the trimmed search.
  const before = count(urls, '/sync-map/tree');
  await page.type('#syncmapSearch', ' ab');
  await page.waitForFunction(() => true);
  for (let i = 0; i < 40 && count(urls, '/sync-map/tree') < before + 3; i++) await new Promise((r) => setTimeout(r, 25));
  const searches = urls.filter((u) => u.includes('/sync-map/tree')).slice(before);
  assert.deepEqual(searches, ['GET /api/v1/sync-map/tree', 'GET /api/v1/sync-map/tree?search=a',
    'GET /api/v1/sync-map/tree?search=ab']);
});

test('ledger: "最近修改" without data warns; an empty ledger says so', async () => {
  await page.route('**/api/v1/sync-map/tree*', (r) => r.fulfill(tree([])));
  await openPage('syncmap');
  await page.locator('#syncmapBody', { hasText: '暂无数据' }).waitFor();
  assert.match(await page.textContent('#syncmapFoot'), /^共 0 条记录 · /);
  await page.click('#syncmapPage .page-actions button:has-text("最近修改")');
  await toastSeen('请先加载账本数据', 'warning');
});

test('ledger: the 10 s refresh updates rows in place and stops on leaving', async () => {
  await page.clock.install();
  await page.reload();
  let items = [ledgerItem('a/one.md', { owui_status: 'pending' }), ledgerItem('a/two.md', { owui_status: 'failed' })];
  let calls = 0;
  await page.route('**/api/v1/sync-map/tree*', (r) => { calls++; r.fulfill(tree(items)); });
  await openPage('syncmap');
  const row = page.locator('tr.file-row', { hasText: 'one.md' });
  await row.waitFor();
  await row.evaluate((el) => { el.dataset.marker = 'kept'; });
  items = [ledgerItem('a/one.md', { file_size: 5 * 1024 * 1024 }), ledgerItem('a/two.md', { owui_status: 'failed' }),
    ledgerItem('a/three.md')];
  const first = calls;
  await page.clock.runFor(10100);
  await page.locator('tr.file-row[data-marker="kept"] .st-owui .badge', { hasText: '已同步' }).waitFor();
  assert.equal(calls, first + 1);
  assert.equal(await row.locator('.file-size').textContent(), '5.00 MB');
  assert.equal(await page.locator('tr.file-row', { hasText: 'three.md' }).count(), 0, 'new files wait for a full load');
  assert.match(await page.textContent('#syncmapFoot'), /^共 3 条记录/);

  await page.route('**/api/v1/file-flow*', (r) => r.fulfill(envelope({ items: [], total: 0 })));
  await page.click('.nav-item[data-page="fileflow"]');
  const left = calls;
  await page.clock.runFor(35000);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(calls, left);
});

test('ledger: errors, 10,000 rows and very long names stay usable; a 401 ends the session', async () => {
  let mode = 'fail';
  const long = 'l'.repeat(400) + '.md';
  const many = [ledgerItem('big/' + long, { owui_status: 'failed' })];
  for (let i = 0; i < 10000; i++) many.push(ledgerItem('big/f' + String(i).padStart(5, '0') + '.md', { owui_status: 'failed' }));
  await page.route('**/api/v1/sync-map/tree*', (r) => {
    if (mode === 'fail') r.fulfill(failure('账本读取失败'));
    else if (mode === 'expired') r.fulfill(failure('token expired', 401));
    else r.fulfill(tree(many));
  });
  await openPage('syncmap');
  await page.locator('#syncmapContent .panel-error', { hasText: '加载失败：账本读取失败' }).waitFor();
  mode = 'many';
  await page.click('#syncmapPage .page-actions button:has-text("刷新")');
  await page.locator('#syncmapFoot', { hasText: /^共 10001 条记录/ }).waitFor();
  // Only the rows in view are drawn; scrolling to the end brings the last one.
  assert.ok(await page.locator('#syncmapBody tr.file-row').count() < 200);
  await assertNoSidewaysScroll();
  await page.locator('#syncmapScroll').evaluate((el) => { el.scrollTop = el.scrollHeight; });
  const longRow = page.locator('tr.file-row', { has: page.locator('.file-name', { hasText: long }) });
  assert.equal(await longRow.locator('.file-name').getAttribute('title'), 'big/' + long);
  await assertNoSidewaysScroll();
  const last = page.locator('tr.file-row', { hasText: 'f09999.md' });
  await last.locator('button', { hasText: '历史' }).click();
  await page.route('**/api/v1/sync-map/*/history*', (r) => r.fulfill(envelope([])));
  await (await modal()).locator('.panel-empty, .panel-error').first().waitFor();
  await page.keyboard.press('Escape');

  mode = 'expired';
  await page.click('#syncmapPage .page-actions button:has-text("刷新")');
  await page.waitForSelector('#loginPage', { state: 'visible' });
  assert.equal(await page.getAttribute('body', 'data-auth'), 'signed-out');
  assert.equal(await page.evaluate(() => localStorage.getItem('norrik_token')), null);
});

// ---- File flow ----

function flowItem(path, extra) {
  const it = ledgerItem(path, extra);
  return Object.assign({
    id: it.id, file_name: path.split('/').pop(), rel_path: path, file_size: it.file_size, file_type: 'markdown',
    file_mtime: it.file_mtime, operation: 'modified', operation_at: '2026-12-01T08:03:00Z', operator: 'Alice',
    module_source: 'lr', git_status: it.git_status, git_at: it.git_at, git_commit_id: it.git_commit_id,
    last_commit_by: it.last_commit_by, owui_status: it.owui_status, owui_sync_at: it.owui_sync_at,
    owui_doc_id: 'owui-0123456789abcdefXYZ', lr_status: it.lr_status, lr_sync_at: it.lr_sync_at, lr_track_id: 'track-0123456789abcdefXYZ',
    lr_doc_id: '',
  }, extra);
}

test('file flow: the real list, each control reloads with its parameter, markup stays text', async () => {
  const urls = trackRequests();
  await openPage('fileflow');
  const row = page.locator('#fileflowTable tbody tr', { hasText: XSS_PATH });
  await row.waitFor();
  assert.equal(await row.locator('.flow-name').textContent(), XSS_NAME);
  assert.deepEqual(await page.locator('#fileflowTable th').allTextContents(),
    ['文件', '大小 / 类型', '文件修改时间', 'Git', 'OWUI', 'LR', '排序依据']);
  assert.match(await page.textContent('#fileflowFoot'), /^共 \d+ 条记录 · 最新操作显示在顶部$/);
  assert.equal(await page.getAttribute('#fileflowSearch', 'placeholder'), '搜索文件/路径...');
  for (const [id, options] of [['fileflowSort', ['最新操作', 'Git', 'OWUI', 'LightRAG']],
    ['fileflowSource', ['全部来源', 'Git', 'OWUI', 'LightRAG']], ['fileflowAction', ['全部操作', '新增', '修改', '删除', '重命名']],
    ['fileflowType', ['全部类型', 'Markdown', '其他']]]) {
    assert.deepEqual(await page.locator(`#${id} option`).allTextContents(), options, id);
  }
  // One page, not the whole list, on every reload.
  assert.ok(urls.includes('GET /api/v1/file-flow?module=latest&page=1&perPage=100'), urls.join('\n'));
  assert.ok(!urls.some((u) => u.includes('perPage=10000')), urls.join('\n'));
  await page.screenshot({ path: join(SHOTS, 'fileflow.png'), fullPage: true });

  const next = () => page.waitForRequest((r) => r.url().includes('/file-flow?'));
  const params = async (p) => Object.fromEntries(new URL((await p).url()).searchParams);
  let p = next();
  await page.selectOption('#fileflowSort', 'git');
  assert.deepEqual(await params(p), { module: 'git', page: '1', perPage: '100' });
  p = next();
  await page.selectOption('#fileflowAction', 'modified');
  assert.deepEqual(await params(p), { module: 'git', page: '1', perPage: '100', action: 'modified' });
  p = next();
  await page.selectOption('#fileflowType', 'markdown');
  assert.deepEqual(await params(p), { module: 'git', page: '1', perPage: '100', action: 'modified', file_type: 'markdown' });
  p = next();
  await page.fill('#fileflowSearch', '  no-such-file  ');
  assert.equal((await params(p)).search, 'no-such-file');
  await page.locator('#fileflowTable', { hasText: '暂无记录' }).waitFor();
  assert.equal(await page.textContent('#fileflowFoot'), '共 0 条记录 · 最新操作显示在顶部');
  p = next();
  await page.click('#fileflowPage .page-actions button:has-text("刷新")');
  await p;
});

test('file flow: source filter, module badges, id cuts, and the 5 s reload that ends on leaving', async () => {
  await page.clock.install();
  await page.reload();
  const items = [
    flowItem('a/owui.md', { module_source: 'owui', operation: 'added', last_commit_by: '' }),
    flowItem('a/git.md', { module_source: 'git' }),
    flowItem('a/lr.md', { module_source: 'lr', lr_doc_id: 'doc-abcdefghijklmnopqrstu', lr_status: 'updating' }),
  ];
  let calls = 0;
  // The double filters by source as the service does.
  await page.route('**/api/v1/file-flow*', (r) => {
    calls++;
    const source = new URL(r.request().url()).searchParams.get('source');
    const shown = source ? items.filter((it) => it.module_source === source) : items;
    r.fulfill(envelope({ items: shown, total: shown.length, page: 1, perPage: 100, totalPages: 1 }));
  });
  await openPage('fileflow');
  await page.locator('#fileflowTable tbody tr').first().waitFor();
  const cells = (i) => page.locator('#fileflowTable tbody tr').nth(i).locator('td');
  assert.equal(await cells(0).nth(6).locator('.badge').textContent(), 'Open WebUI');
  assert.ok((await cells(0).nth(6).textContent()).includes('新增'), 'operations in Chinese');
  assert.match(await cells(0).nth(6).locator('.badge').getAttribute('class'), /module-owui/);
  assert.match(await cells(1).nth(6).locator('.badge').getAttribute('class'), /module-git/);
  assert.match(await cells(2).nth(6).locator('.badge').getAttribute('class'), /module-lr/);
  assert.ok((await cells(0).nth(3).textContent()).endsWith('system'));
  const sourced = page.waitForRequest((r) => r.url().includes('/file-flow?') && r.url().includes('source=owui'));
  assert.ok((await cells(0).nth(4).textContent()).endsWith('owui-0123456789…'));
  assert.ok((await cells(1).nth(5).textContent()).endsWith('track-012345678…'));
  assert.ok((await cells(2).nth(5).textContent()).endsWith('doc-abcdefghijk…'));
  assert.equal(await cells(2).nth(5).locator('.badge').textContent(), '待处理');

  await page.selectOption('#fileflowSource', 'owui');
  await sourced;
  await page.waitForFunction(() => document.querySelectorAll('#fileflowTable tbody tr').length === 1);
  assert.equal(await page.textContent('#fileflowTable tbody .flow-name'), 'owui.md');

  const before = calls;
  await page.clock.runFor(5100);
  for (let i = 0; i < 40 && calls === before; i++) await new Promise((r) => setTimeout(r, 25));
  assert.equal(calls, before + 1);
  await page.route('**/api/v1/sync-map/tree*', (r) => r.fulfill(tree([])));
  await page.click('.nav-item[data-page="syncmap"]');
  await new Promise((r) => setTimeout(r, 100));
  const left = calls;
  await page.clock.runFor(30000);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(calls, left);
});

test('file flow: a failure and a timeout say so; 10,000 rows with long names stay usable', async () => {
  let mode = 'fail';
  const many = [];
  for (let i = 0; i < 10000; i++) many.push(flowItem('deep/' + (i === 0 ? 'n'.repeat(500) : 'f' + i) + '.md'));
  await page.route('**/api/v1/file-flow*', (r) => {
    if (mode === 'fail') r.fulfill(failure('流水读取失败'));
    else if (mode === 'timeout') r.abort('timedout');
    else r.fulfill(envelope({ items: many, total: many.length, page: 1, perPage: 10000, totalPages: 1 }));
  });
  await openPage('fileflow');
  await page.locator('#fileflowContent .panel-error', { hasText: '加载失败：流水读取失败' }).waitFor();
  mode = 'timeout';
  await page.click('#fileflowPage .page-actions button:has-text("刷新")');
  await page.locator('#fileflowContent .panel-error', { hasText: /^加载失败：.+/ }).waitFor();
  mode = 'many';
  await page.click('#fileflowPage .page-actions button:has-text("刷新")');
  await page.locator('#fileflowFoot', { hasText: '共 10000 条记录 · 最新操作显示在顶部' }).waitFor();
  assert.ok(await page.locator('#fileflowTable tbody tr.flow-row').count() < 200);
  await assertNoSidewaysScroll();
  await page.locator('#fileflowScroll').evaluate((el) => { el.scrollTop = el.scrollHeight; });
  await page.locator('#fileflowTable .flow-name', { hasText: 'f9999.md' }).waitFor();
  await page.locator('#fileflowScroll').evaluate((el) => { el.scrollTop = el.scrollHeight / 2; });
  await page.locator('#fileflowTable .flow-name', { hasText: 'f5000.md' }).waitFor();
  await page.fill('#fileflowSearch', 'x');
  await page.click('.nav-item[data-page="devices"]');
  await page.locator('#devicesContent .stat-grid').waitFor();
});
