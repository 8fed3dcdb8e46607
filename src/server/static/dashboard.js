// The dashboard ("仪表盘"): key figures, the two short trends, the health
// cards of the outside services with the watcher's event counters, and the
// sandbox tests. The health section is probed again every 30 s while the
// page is open. Outside text goes in as text nodes. Main thread only.
(function () {
  'use strict';

  const S = window.APP.shell;
  const h = S.h;
  const $ = (id) => document.getElementById(id);

  const HEALTH_POLL_MS = 30000;
  const TREND_POINTS = 5;
  const MIN_BAR_PERCENT = 6;
  const SANDBOX_TEXT = '# sandbox\nhello';
  const SERVICE_NAMES = {
    lightrag: 'LightRAG', owui: 'Open WebUI', syncthing: 'Syncthing', recordbase: 'RecordBase', gitea: 'Gitea',
    ollama: 'Ollama (Embedding)', reranker: 'Reranker', asr_edge: '边缘 ASR 网关',
  };

  let loadSeq = 0;
  let probing = false;

  function present(v) { return v !== undefined && v !== null && v !== ''; }
  function num(v) { return present(v) ? v : 0; }
  function serviceName(name) {
    const key = String(name === null || name === undefined ? '' : name);
    return Object.prototype.hasOwnProperty.call(SERVICE_NAMES, key) ? SERVICE_NAMES[key] : key;
  }
  function onDashboard() { return S.currentPage() === 'dashboard'; }

  function statCard(label, value, tone) {
    return h('div', { className: 'stat-card' },
      h('div', { className: 'stat-label' }, label),
      h('div', { className: 'stat-value' + (tone ? ' ' + tone : '') }, String(value)));
  }

  function renderPlaceholder() {
    const cards = [];
    for (let i = 0; i < 6; i++) {
      cards.push(h('div', { className: 'stat-card placeholder' },
        h('div', { className: 'stat-label' }, ' '), h('div', { className: 'stat-value' }, ' ')));
    }
    $('dashboardContent').replaceChildren(
      h('div', { className: 'stat-grid' }, cards),
      h('div', { className: 'card trend-card placeholder' }, h('div', { className: 'card-title' }, ' ')));
  }

  function servicesOf(health) {
    if (Array.isArray(health)) return health;
    return health && Array.isArray(health.services) ? health.services : [];
  }

  function auditLine(st) {
    const at = present(st.last_auto_audit_at) ? S.formatLocalTime(st.last_auto_audit_at, true) : '尚未执行';
    let text = '最后一次自动核对：' + at;
    if (present(st.last_auto_audit_cost)) text += ' · ' + st.last_auto_audit_cost + 'ms';
    if (present(st.last_auto_audit_error)) text += ' · 错误：' + st.last_auto_audit_error;
    return text;
  }

  function topStats(st, services) {
    const doc = st.doc || {};
    const gitea = st.gitea || {};
    const owui = st.owui || {};
    const lr = st.lightrag || {};
    const hi = st.health_index || {};
    const hiOwui = hi.owui || {};
    const hiLr = hi.lightrag || {};
    const statusOf = (s) => String(s && s.status !== undefined && s.status !== null ? s.status : '').toLowerCase();
    // Services left unconfigured are neither up nor failing.
    const configured = services.filter((s) => statusOf(s) !== 'unconfigured');
    const up = configured.filter((s) => statusOf(s) === 'healthy' || statusOf(s) === 'degraded').length;
    const engineRow = (prefix, e, idx) => [
      statCard(prefix + ' 今日新增', num(e.today_added)),
      statCard(prefix + ' 今日删除', num(e.today_deleted)),
      statCard(prefix + ' 今日更新', num(e.today_updated)),
      statCard(prefix + ' 合规/总数', num(idx.compliant) + '/' + num(idx.total)),
      statCard(prefix + ' 消抖中待处理', num(e.debouncing_pending)),
    ];
    return h('div', { className: 'card', id: 'dashboardTopStats' },
      h('div', { className: 'card-head' },
        h('div', { className: 'card-title' }, '顶部统计'),
        h('div', { className: 'muted small audit-line' }, auditLine(st))),
      h('div', { className: 'stat-grid' },
        statCard('Doc 文档总数', num(doc.total)),
        statCard('Doc 今日修改', num(doc.modified_today)),
        statCard('Doc 健康文档', num(doc.healthy)),
        statCard('Doc 当前活跃', num(doc.active)),
        statCard('接口健康指数', up + '/' + configured.length),
        statCard('严重告警', num(st.critical_alerts), 'danger')),
      h('div', { className: 'stat-grid' },
        statCard('Gitea 仓库文档总数', num(gitea.repo_docs_total)),
        statCard('Gitea 今日变更提交文档数', num(gitea.today_changed_docs)),
        statCard('Gitea 今日提交人数', num(gitea.today_commit_people)),
        statCard('Gitea 今日提交次数', num(gitea.today_commit_count)),
        statCard('Gitea 变更未提交数', num(gitea.changed_not_committed))),
      h('div', { className: 'stat-grid' }, engineRow('OWUI', owui, hiOwui)),
      h('div', { className: 'stat-grid' }, engineRow('LightRAG', lr, hiLr)));
  }

  // barList draws the last five values as horizontal bars.
  function barList(labels, values) {
    const vals = values.map((v) => Number(v) || 0);
    const max = Math.max(1, ...vals);
    return h('div', { className: 'bar-list' }, vals.map((v, i) => {
      const width = Math.max(MIN_BAR_PERCENT, Math.round(v * 100 / max));
      return h('div', { className: 'bar-row' },
        h('span', { className: 'bar-label' }, labels[i] || '-'),
        h('span', { className: 'bar-track' }, h('span', { className: 'bar-fill', style: 'width:' + width + '%' })),
        h('span', { className: 'bar-value' }, String(v)));
    }));
  }

  function trendCards(tr) {
    const buckets = Array.isArray(tr && tr.time_buckets) ? tr.time_buckets.slice(-TREND_POINTS) : [];
    const labels = buckets.map((b) => S.formatLocalTimeShort(b));
    const last = (key) => (Array.isArray(tr && tr[key]) ? tr[key].slice(-TREND_POINTS) : []);
    const card = (title, values) => h('div', { className: 'card trend-card' },
      h('div', { className: 'card-head' },
        h('div', { className: 'card-title' }, title),
        h('span', { className: 'muted small' }, '近 5 小时')),
      barList(labels, values));
    return h('div', { className: 'trend-grid' },
      card('同步吞吐量', last('owui_success')),
      card('LightRAG 平均耗时 (ms)', last('lr_avg_ms')));
  }

  function healthCard(s) {
    const name = s && s.name !== undefined ? String(s.name) : '';
    const uptime = Number(s && s.uptime_24h);
    return h('div', { className: 'health-card', dataset: { service: name } },
      h('div', { className: 'health-head' },
        h('span', { className: 'health-name' }, serviceName(name)),
        S.badgeNode(s && s.status)),
      present(s && s.error) ? h('div', { className: 'health-error', title: String(s.error) }, '说明：' + s.error) : null,
      h('div', { className: 'muted small' },
        'Latency: ' + S.displayNum(s && s.latency_ms, '0') + 'ms · Uptime: ' + (isFinite(uptime) ? uptime.toFixed(1) : '0.0') + '%'),
      h('div', { className: 'muted small' }, '最近检查: ' + S.formatLocalTime(s && s.last_check, true)),
      h('button', { type: 'button', className: 'btn secondary small', onclick: () => testLink(name) }, 'Test Link'));
  }

  // watcherCard shows the event watcher's counters; a gap in Syncthing's
  // event stream means changes may be missing until the library scan runs.
  function watcherCard(w) {
    if (!w) return null;
    const gaps = Number(w.event_gaps) || 0;
    const missed = Number(w.missed_events) || 0;
    return h('div', { className: 'health-card watcher-card' + (gaps || missed ? ' gap' : ''), id: 'dashboardWatcher' },
      h('div', { className: 'health-head' },
        h('span', { className: 'health-name' }, 'Syncthing 事件监听'),
        S.badgeNode(w.available ? 'running' : 'inactive')),
      h('div', { className: 'muted small' },
        '已读事件: ' + S.displayNum(w.events_read, '0') + ' · 最近事件 ID: ' + S.displayNum(w.last_event_id, '0')),
      h('div', { className: 'small watcher-gaps' + (gaps || missed ? ' warning' : '') },
        '事件缺口: ' + gaps + ' 次 · 丢失事件: ' + missed + ' 条'),
      gaps || missed
        ? h('div', { className: 'watcher-hint' },
          'Syncthing 丢弃了部分事件，账本可能缺少这些变更：请在「知识资产维护」运行文件库扫描（全库文件扫描）。')
        : null);
  }

  function healthSection(services, watcher) {
    const cards = [];
    let watcherPlaced = false;
    services.forEach((s) => {
      cards.push(healthCard(s));
      if (s && s.name === 'syncthing' && !watcherPlaced) {
        cards.push(watcherCard(watcher));
        watcherPlaced = true;
      }
    });
    if (!watcherPlaced) cards.push(watcherCard(watcher));
    return h('div', { className: 'card', id: 'dashboardHealthSection' },
      h('div', { className: 'card-head' },
        h('div', { className: 'card-title' }, '健康监控'),
        h('div', { className: 'health-tools' },
          h('span', { className: 'muted small' }, '每 30 秒自动探测'),
          h('button', { type: 'button', className: 'btn secondary small', onclick: () => refreshHealth() }, '立即刷新'))),
      h('div', { className: 'health-grid' }, cards),
      h('div', { className: 'sandbox-card' },
        h('div', { className: 'card-title' }, '沙盒联调'),
        h('div', { className: 'sandbox-actions' },
          h('button', { type: 'button', className: 'btn secondary', onclick: () => sandbox('lightrag') }, 'LightRAG 测试'),
          h('button', { type: 'button', className: 'btn secondary', onclick: () => sandbox('owui') }, 'OWUI 测试'))));
  }

  // The watcher's counters are extra: their failure never fails the page.
  function readWatcher() {
    return S.request('GET', '/watcher/status').catch(() => null);
  }

  async function loadDashboard() {
    const seq = ++loadSeq;
    renderPlaceholder();
    let stats;
    let trends;
    let health;
    let watcher;
    try {
      [stats, trends, health, watcher] = await Promise.all([
        S.request('GET', '/dashboard/stats'),
        S.request('GET', '/dashboard/trends?hours=24'),
        S.request('GET', '/health'),
        readWatcher(),
      ]);
    } catch (err) {
      if (seq === loadSeq && onDashboard()) S.renderLoadError('dashboardContent', err);
      return;
    }
    if (seq !== loadSeq || !onDashboard()) return;
    const services = servicesOf(health);
    $('dashboardContent').replaceChildren(
      topStats(stats || {}, services), trendCards(trends || {}), healthSection(services, watcher));
    S.setPageTimer('dashboardHealth', setInterval(() => {
      if (onDashboard()) refreshHealth();
    }, HEALTH_POLL_MS));
  }

  // refreshHealth probes every service now and replaces the health section.
  async function refreshHealth() {
    if (probing) return;
    probing = true;
    let health;
    let watcher;
    try {
      [health, watcher] = await Promise.all([S.request('POST', '/health/probe'), readWatcher()]);
    } catch (err) {
      if (onDashboard()) S.toast('健康检查刷新失败: ' + S.errorText(err), 'error');
      return;
    } finally {
      probing = false;
    }
    const old = $('dashboardHealthSection');
    if (old && onDashboard()) old.replaceWith(healthSection(servicesOf(health), watcher));
  }

  function pretty(value) {
    return JSON.stringify(value === undefined ? null : value, null, 2);
  }

  function section(title, text) {
    return h('div', { className: 'test-section' }, h('h4', null, title), h('pre', { className: 'detail' }, text));
  }

  async function testLink(name) {
    let result;
    try {
      result = await S.request('POST', '/health/test/' + encodeURIComponent(name));
    } catch (err) {
      S.toast(S.errorText(err) || '请求失败', 'error');
      return;
    }
    const title = '连通性测试 · ' + serviceName(name);
    let body;
    if (result === null || result === undefined) {
      body = h('pre', { className: 'detail' }, '无数据');
    } else if (typeof result !== 'object') {
      body = h('pre', { className: 'detail' }, String(result));
    } else {
      const r = result;
      body = h('div', null,
        section('请求地址', pretty({
          service: r.service, method: present(r.method) ? r.method : 'GET', configured_url: r.configured_url, probe_url: r.probe_url,
        })),
        section('探测结果', pretty({
          status: r.status, status_code: r.status_code, latency_ms: r.latency_ms, note: r.note, error: r.error,
        })),
        r.response !== undefined && r.response !== null
          ? section('远端响应 JSON', pretty(r.response))
          : section('远端响应正文', present(r.response_text) ? String(r.response_text) : ''),
        section('完整 JSON', pretty(r)));
    }
    S.showModal(title, body, null, { wide: true });
  }

  async function sandbox(engine) {
    const call = engine === 'lightrag'
      ? S.request('POST', '/health/sandbox/lightrag', { text: SANDBOX_TEXT })
      : S.request('POST', '/health/sandbox/owui', { content: SANDBOX_TEXT, filename: 'sandbox.md' });
    let data;
    try {
      data = await call;
    } catch (err) {
      S.toast(S.errorText(err) || '请求失败', 'error');
      return;
    }
    S.showDetailModal(engine === 'lightrag' ? 'LightRAG 沙盒结果' : 'OWUI 沙盒结果', data);
  }

  window.APP.registerPage('dashboard', loadDashboard);
})();
