// The dashboard ("仪表盘"): health and open alerts first, then the health
// cards of the outside services with the watcher's state, one panel per
// pipeline (git, Open WebUI, LightRAG), 24-hour charts of the hourly
// statistics (plain SVG) and the sandbox tests. The health section is probed
// again every 30 s while the page is open. Outside text goes in as text
// nodes. Main thread only.
(function () {
  'use strict';

  const S = window.APP.shell;
  const h = S.h;
  const $ = (id) => document.getElementById(id);

  const HEALTH_POLL_MS = 30000;
  const CHART_HOURS = 24;
  const HOUR_MS = 3600 * 1000;
  const OPEN_ALERTS_SHOWN = 5;
  const SVG_NS = 'http://www.w3.org/2000/svg';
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

  const statusOf = (s) => String(s && s.status !== undefined && s.status !== null ? s.status : '').toLowerCase();

  // Services left unconfigured are neither up nor failing.
  function configuredServices(services) {
    return services.filter((s) => statusOf(s) !== 'unconfigured');
  }

  function upCount(services) {
    return services.filter((s) => statusOf(s) === 'healthy' || statusOf(s) === 'degraded').length;
  }

  function alertLine(a) {
    return h('li', null, S.badgeNode(a.severity || 'warning'),
      h('span', { className: 'muted small nowrap' }, S.engineLabel(a.target_engine || 'system')),
      h('span', { className: 'alert-text', title: S.decodeEscapes(a.error_detail || '') },
        (a.rel_path ? String(a.rel_path) + ' · ' : '') + S.machineSummary(a.error_detail || '')));
  }

  function openPage(key) {
    const item = document.querySelector('.nav-item[data-page="' + key + '"]');
    if (item) item.click();
  }

  // topStats: health and open alerts. Red is for what is wrong: a figure is
  // coloured only when it says so.
  function topStats(st, services, alerts) {
    const doc = st.doc || {};
    const configured = configuredServices(services);
    const up = upCount(configured);
    const critical = Number(num(st.critical_alerts)) || 0;
    const items = alerts && Array.isArray(alerts.items) ? alerts.items.slice(0, OPEN_ALERTS_SHOWN) : [];
    const open = alerts ? Number(present(alerts.totalItems) ? alerts.totalItems : items.length) || 0 : null;
    return h('div', { className: 'card', id: 'dashboardTopStats' },
      h('div', { className: 'card-head' },
        h('div', { className: 'card-title' }, '健康与告警'),
        h('div', { className: 'muted small audit-line' }, auditLine(st))),
      h('div', { className: 'stat-grid' },
        statCard('接口健康指数', up + '/' + configured.length, up < configured.length ? 'danger' : ''),
        statCard('严重告警', critical, critical > 0 ? 'danger' : ''),
        open === null ? null : statCard('未处理告警', open, open > 0 ? 'warning' : ''),
        statCard('Doc 文档总数', num(doc.total)),
        statCard('Doc 今日修改', num(doc.modified_today)),
        statCard('Doc 健康文档', num(doc.healthy)),
        statCard('Doc 当前活跃', num(doc.active))),
      items.length
        ? h('div', { id: 'dashboardAlerts' },
          h('div', { className: 'section-head' }, h('h3', { className: 'section-title' }, '最新告警'),
            h('button', { type: 'button', className: 'btn secondary small', onclick: () => openPage('alerts') }, '查看全部告警')),
          h('ul', { className: 'alert-list' }, items.map(alertLine)))
        : null);
  }

  function enginePanel(key, title, prefix, e, idx) {
    const compliant = Number(num(idx.compliant)) || 0;
    const total = Number(num(idx.total)) || 0;
    return h('div', { className: 'card pipeline-card', dataset: { pipeline: key } },
      h('div', { className: 'card-title' }, title),
      h('div', { className: 'stat-grid' },
        statCard(prefix + ' 今日新增', num(e.today_added)),
        statCard(prefix + ' 今日删除', num(e.today_deleted)),
        statCard(prefix + ' 今日更新', num(e.today_updated)),
        statCard(prefix + ' 合规/总数', compliant + '/' + total, compliant < total ? 'warning' : ''),
        statCard(prefix + ' 消抖中待处理', num(e.debouncing_pending))));
  }

  // pipelineCards: one panel per pipeline with its own figures.
  function pipelineCards(st) {
    const gitea = st.gitea || {};
    const hi = st.health_index || {};
    const pending = Number(num(gitea.changed_not_committed)) || 0;
    return h('div', { className: 'pipeline-grid', id: 'dashboardPipelines' },
      h('div', { className: 'card pipeline-card', dataset: { pipeline: 'git' } },
        h('div', { className: 'card-title' }, 'Git'),
        h('div', { className: 'stat-grid' },
          statCard('Gitea 仓库文档总数', num(gitea.repo_docs_total)),
          statCard('Gitea 今日变更提交文档数', num(gitea.today_changed_docs)),
          statCard('Gitea 今日提交人数', num(gitea.today_commit_people)),
          statCard('Gitea 今日提交次数', num(gitea.today_commit_count)),
          statCard('Gitea 变更未提交数', pending, pending > 0 ? 'warning' : ''))),
      enginePanel('owui', 'Open WebUI', 'OWUI', st.owui || {}, hi.owui || {}),
      enginePanel('lightrag', 'LightRAG', 'LightRAG', st.lightrag || {}, hi.lightrag || {}));
  }

  function svg(tag, attrs, ...children) {
    const el = document.createElementNS(SVG_NS, tag);
    Object.keys(attrs || {}).forEach((k) => el.setAttribute(k, String(attrs[k])));
    children.forEach((c) => el.appendChild(typeof c === 'string' ? document.createTextNode(c) : c));
    return el;
  }

  // hourSlots lays the sum of the named hourly series on the last 24 hours
  // (the current hour last); hours without a bucket count 0.
  function hourSlots(tr, series) {
    const now = Math.floor(Date.now() / HOUR_MS);
    const first = now - CHART_HOURS + 1;
    const slots = [];
    for (let hour = first; hour <= now; hour++) slots.push({ hour: hour, value: 0 });
    const buckets = Array.isArray(tr && tr.time_buckets) ? tr.time_buckets : [];
    buckets.forEach((b, i) => {
      const t = S.parseUtcTime(b);
      const slot = t ? slots[Math.floor(t.getTime() / HOUR_MS) - first] : null;
      if (slot) slot.value += series.reduce((sum, key) => sum + (Number(tr[key] && tr[key][i]) || 0), 0);
    });
    return slots;
  }

  function hourLabel(hour) {
    const d = new Date(hour * HOUR_MS);
    return String(d.getHours()).padStart(2, '0') + ':00';
  }

  // chartCard draws one 24-hour bar chart. opts: bad (bars above 0 are
  // failures), peak (a mean per hour: the header shows the peak, not a sum),
  // unit.
  function chartCard(id, title, slots, opts) {
    const o = opts || {};
    const width = 480;
    const height = 120;
    const top = 8;
    const plot = height - top - 18;
    const max = Math.max(1, ...slots.map((x) => x.value));
    const step = width / slots.length;
    const total = slots.reduce((sum, x) => sum + x.value, 0);
    const peak = slots.reduce((m, x) => Math.max(m, x.value), 0);
    const unit = o.unit || '';
    const figure = o.peak ? '峰值 ' + peak + unit : '合计 ' + total + unit;
    const bars = slots.map((x, i) => {
      const barH = x.value > 0 ? Math.max(2, Math.round((x.value * plot) / max)) : 0;
      return svg('rect', {
        class: 'chart-bar' + (o.bad && x.value > 0 ? ' bad' : ''), x: i * step + 1, y: top + plot - barH,
        width: Math.max(1, step - 2), height: barH,
      }, svg('title', null, hourLabel(x.hour) + ' · ' + x.value + unit));
    });
    const last = slots.length - 1;
    const labels = [0, Math.floor(last / 2), last].map((i) => svg('text', {
      class: 'chart-axis', x: i === 0 ? 0 : (i === last ? width : i * step + step / 2), y: height - 4,
      'text-anchor': i === 0 ? 'start' : (i === last ? 'end' : 'middle'),
    }, hourLabel(slots[i].hour)));
    return h('div', { className: 'card chart', id: id },
      h('div', { className: 'card-head' },
        h('div', { className: 'card-title' }, title),
        h('span', { className: 'muted small' }, '近 24 小时 · ', h('span', { className: 'chart-total' }, figure))),
      svg('svg', { viewBox: '0 0 ' + width + ' ' + height, preserveAspectRatio: 'none', role: 'img',
        'aria-label': title + '，近 24 小时' + figure },
      svg('line', { class: 'chart-grid-line', x1: 0, x2: width, y1: top + plot + 0.5, y2: top + plot + 0.5 }),
      ...bars, ...labels));
  }

  function trendCharts(tr) {
    return h('div', { className: 'chart-grid', id: 'dashboardCharts' },
      chartCard('chartChanges', '每小时变更', hourSlots(tr, ['changes'])),
      chartCard('chartUploads', '每小时上传成功', hourSlots(tr, ['owui_success', 'lr_success'])),
      chartCard('chartFailures', '每小时失败', hourSlots(tr, ['failures']), { bad: true }),
      chartCard('chartLrLatency', 'LightRAG 平均耗时', hourSlots(tr, ['lr_avg_ms']), { peak: true, unit: 'ms' }));
  }

  function healthCard(s) {
    const name = s && s.name !== undefined ? String(s.name) : '';
    const uptime = Number(s && s.uptime_24h);
    return h('div', { className: 'health-card', dataset: { service: name } },
      h('div', { className: 'health-head' },
        h('span', { className: 'health-name' }, serviceName(name)),
        S.badgeNode(s && s.status)),
      present(s && s.error) ? h('div', { className: 'health-error', title: S.decodeEscapes(s.error) }, '说明：' + S.machineSummary(s.error)) : null,
      h('div', { className: 'muted small' },
        '延迟 ' + S.displayNum(s && s.latency_ms, '0') + 'ms · 24 小时可用率 ' + (isFinite(uptime) ? uptime.toFixed(1) : '0.0') + '%'),
      h('div', { className: 'muted small' }, '最近检查: ' + S.formatLocalTime(s && s.last_check, true)),
      h('button', { type: 'button', className: 'btn secondary small', onclick: () => testLink(name), 'aria-label': '连通测试 ' + serviceName(name) }, '连通测试'));
  }

  const WATCHER_HINTS = {
    paused: '未配置 Syncthing 地址或 API Key，事件监听已暂停：请在「系统配置」中填写 syncthing_api_key。',
    retrying: '最近一次读取 Syncthing 事件失败，正在重试。',
  };

  // watcherState: the watcher's own state when the service reports it.
  function watcherState(w) {
    if (!w.available) return 'stopped';
    return w.state ? String(w.state) : 'running';
  }

  // watcherCard shows the event watcher's state and counters; a gap in
  // Syncthing's event stream means changes may be missing until the library
  // scan runs.
  function watcherCard(w) {
    if (!w) return null;
    const stateName = watcherState(w);
    const gaps = Number(w.event_gaps) || 0;
    const missed = Number(w.missed_events) || 0;
    return h('div', { className: 'health-card watcher-card' + (gaps || missed ? ' gap' : ''), id: 'dashboardWatcher' },
      h('div', { className: 'health-head' },
        h('span', { className: 'health-name' }, 'Syncthing 事件监听'),
        S.badgeNode(stateName)),
      WATCHER_HINTS[stateName] ? h('div', { className: 'watcher-hint' }, WATCHER_HINTS[stateName]) : null,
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
    let alerts;
    try {
      [stats, trends, health, watcher, alerts] = await Promise.all([
        S.request('GET', '/dashboard/stats'),
        S.request('GET', '/dashboard/trends?hours=24'),
        S.request('GET', '/health'),
        readWatcher(),
        S.request('GET', '/alerts?page=1&perPage=' + OPEN_ALERTS_SHOWN).catch(() => null),
      ]);
    } catch (err) {
      if (seq === loadSeq && onDashboard()) S.renderLoadError('dashboardContent', err);
      return;
    }
    if (seq !== loadSeq || !onDashboard()) return;
    const services = servicesOf(health);
    $('dashboardContent').replaceChildren(
      topStats(stats || {}, services, alerts), healthSection(services, watcher), pipelineCards(stats || {}),
      trendCharts(trends || {}));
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
