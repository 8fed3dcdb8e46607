// Norrik Lorvane console: one script, no framework. Everything lives inside
// this closure; only the global APP is exposed for the pages' inline buttons.
(function () {
  'use strict';

  const API_BASE = '/api/v1';
  const TOKEN_REFRESH_THRESHOLD_MS = 8 * 60 * 60 * 1000;
  const TOKEN_CHECK_INTERVAL_MS = 60 * 1000;
  const TOAST_MS = { brief: 5000, normal: 9000, long: 14000, error: 16000 };
  const SYNC_MAP_POLL_MS = 10000;

  const STORAGE_TOKEN = 'norrik_token';
  const STORAGE_EMAIL = 'norrik_email';
  const STORAGE_TOKEN_EXP = 'norrik_token_exp';
  const STORAGE_OPS_RESULTS = 'norrik_assetops_results';
  const OPS_GROUPS = ['scan', 'prune', 'git', 'owui', 'lr'];

  const NOT_ENABLED_TEXT = '该功能尚未启用';

  const state = {
    token: '',
    email: '',
    currentPage: 'dashboard',
    peersCache: null,
  };

  const timers = {
    tokenCheck: null,
    dashboardHealth: null,
    syncMap: null,
    fileFlow: null,
    queueList: null,
  };

  const pageState = {
    syncMapExpanded: new Set(),
  };

  let refreshInFlight = null;
  let modalKeyHandler = null;

  const $ = (id) => document.getElementById(id);

  // ---- Browser storage ----

  function storageGet(store, key) {
    try { return store.getItem(key); } catch (_) { return null; }
  }
  function storageSet(store, key, value) {
    try { store.setItem(key, value); } catch (_) { /* storage unavailable */ }
  }
  function storageRemove(store, key) {
    try { store.removeItem(key); } catch (_) { /* storage unavailable */ }
  }

  function loadOpsResults() {
    const empty = {};
    OPS_GROUPS.forEach((g) => { empty[g] = null; });
    const raw = storageGet(sessionStorage, STORAGE_OPS_RESULTS);
    if (!raw) return empty;
    try {
      const parsed = JSON.parse(raw);
      OPS_GROUPS.forEach((g) => { if (parsed && parsed[g]) empty[g] = parsed[g]; });
    } catch (_) { /* unreadable: start again */ }
    return empty;
  }
  function saveOpsResult(group, text, ok, pending) {
    const all = loadOpsResults();
    all[group] = { text: String(text), ok: !!ok, pending: !!pending };
    storageSet(sessionStorage, STORAGE_OPS_RESULTS, JSON.stringify(all));
  }
  function clearOpsResults() {
    storageRemove(sessionStorage, STORAGE_OPS_RESULTS);
  }

  // ---- Display helpers ----

  const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  function escapeHtml(value) {
    if (value === null || value === undefined) return '';
    return String(value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
  }

  function displayNum(n, fallback) {
    if (n === null || n === undefined || n === '') return fallback === undefined ? '-' : fallback;
    return String(n);
  }

  // Times without a zone are UTC (the record store's form); texts with "Z"
  // or an offset are taken as given.
  function parseUtcTime(value) {
    if (value === null || value === undefined || value === '') return null;
    if (value instanceof Date) return isNaN(value.getTime()) ? null : value;
    if (typeof value === 'number') {
      const d = new Date(value);
      return isNaN(d.getTime()) ? null : d;
    }
    if (typeof value === 'object') {
      if (typeof value.seconds === 'number') return new Date(value.seconds * 1000);
      if (value.iso) return parseUtcTime(value.iso);
      return null;
    }
    let s = String(value).trim();
    if (!s) return null;
    const bare = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2})(\.\d+)?)?$/.exec(s);
    if (bare) {
      const ms = bare[7] ? Math.round(parseFloat(bare[7]) * 1000) : 0;
      const d = new Date(Date.UTC(+bare[1], +bare[2] - 1, +bare[3], +bare[4], +bare[5], +(bare[6] || 0), ms));
      return isNaN(d.getTime()) ? null : d;
    }
    s = s.replace(/^(\d{4}-\d{2}-\d{2}) /, '$1T').replace(/([+-]\d{2})(\d{2})$/, '$1:$2');
    const d = new Date(s);
    return isNaN(d.getTime()) ? null : d;
  }

  // The formatters are built once: building one per call costs more than
  // the rest of a 10,000-row table.
  const TIME_FORMATS = {};
  function timeFormat(kind) {
    if (!TIME_FORMATS[kind]) {
      const opts = kind === 'short'
        ? { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false }
        : { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false };
      if (kind === 'seconds') opts.second = '2-digit';
      TIME_FORMATS[kind] = new Intl.DateTimeFormat(undefined, opts);
    }
    return TIME_FORMATS[kind];
  }

  function formatLocalTime(value, withSeconds) {
    const d = parseUtcTime(value);
    if (!d) return '-';
    return timeFormat(withSeconds !== false ? 'seconds' : 'minutes').format(d);
  }

  function formatLocalTimeShort(value) {
    const d = parseUtcTime(value);
    if (!d) return '-';
    return timeFormat('short').format(d);
  }

  function formatFileSize(bytes) {
    let n = Number(bytes);
    if (bytes === null || bytes === '' || !isFinite(n) || n <= 0) return '-';
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    const decimals = i === 0 || n >= 100 ? 0 : (n >= 10 ? 1 : 2);
    return n.toFixed(decimals) + ' ' + units[i];
  }

  function truncateText(text, maxLen) {
    const chars = Array.from(text === null || text === undefined ? '' : String(text));
    if (chars.length <= maxLen) return chars.join('');
    return chars.slice(0, Math.max(0, maxLen - 1)).join('') + '…';
  }

  const STATUS_BADGES = {
    synced: ['已同步', 'success'],
    committed: ['已提交', 'success'],
    deleted: ['已删除', 'neutral'],
    pending: ['待处理', 'pending'],
    debouncing: ['排队中', 'pending'],
    pending_delete: ['待删除', 'warning'],
    failed: ['失败', 'danger'],
    updating: ['处理中', 'syncing'],
    warning: ['警告', 'warning'],
    critical: ['严重', 'danger'],
    healthy: ['正常', 'success'],
    degraded: ['降级', 'warning'],
    down: ['离线', 'danger'],
    unconfigured: ['未配置', 'neutral'],
    active: ['启用', 'success'],
    inactive: ['停用', 'neutral'],
    running: ['运行中', 'syncing'],
    skipped: ['已跳过', 'neutral'],
    success: ['成功', 'success'],
    cancelled: ['已取消', 'neutral'],
    unknown: ['未知', 'neutral'],
    listening: ['监听中', 'success'],
    paused: ['已暂停', 'warning'],
    retrying: ['重连中', 'warning'],
    stopped: ['已停止', 'neutral'],
  };

  // Operator words for the machine names of actions and engines.
  const ACTION_LABELS = { added: '新增', modified: '修改', deleted: '删除', renamed: '重命名' };
  const ENGINE_LABELS = { owui: 'Open WebUI', lightrag: 'LightRAG', lr: 'LightRAG', git: 'Git', system: '系统' };
  function labelFrom(table, value) {
    const key = value === null || value === undefined ? '' : String(value);
    return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;
  }
  function actionLabel(action) { return labelFrom(ACTION_LABELS, action); }
  function engineLabel(engine) { return labelFrom(ENGINE_LABELS, engine); }

  // decodeEscapes turns the \uXXXX escapes left in machine text (JSON
  // quoted twice) back into the characters they stand for.
  function decodeEscapes(text) {
    const s = text === null || text === undefined ? '' : String(text);
    if (s.indexOf('\\u') < 0) return s;
    return s.replace(/\\u([0-9a-fA-F]{4})/g, (_, hex) => String.fromCharCode(parseInt(hex, 16)));
  }

  // Known shapes of machine text (client errors, HTTP failures) and their
  // operator summaries, first match wins.
  const MACHINE_SUMMARIES = [
    [/^(failed to fetch|networkerror when attempting to fetch resource\.?|load failed)$/i, '无法连接服务器（网络错误）'],
    [/timed? ?out|timeout|deadline/i, '请求超时'],
    [/connection refused|couldn't connect|could not connect|failed to connect|connect error/i, '连接被拒绝：对方服务未启动或地址错误'],
    [/could not resolve|name resolution|no such host|resolve host/i, '无法解析主机名：请检查地址'],
    [/\b401\b|unauthori[sz]ed|authentication/i, '认证失败：请检查 API Key / 令牌'],
    [/\b403\b|forbidden|csrf/i, '访问被拒绝：请检查 API Key 或反向代理'],
    [/\b404\b|not found/i, '对方未找到请求的资源'],
    [/\b5\d\d\b|internal server error|bad gateway|unavailable/i, '对方服务出错'],
    [/ssl|tls|certificate/i, 'TLS/证书错误'],
  ];

  // machineSummary is a short operator text for a machine message: a JSON
  // answer by its "message", "detail" or "error" member, known failures by
  // their meaning; text that is already for operators stays as it is.
  function machineSummary(text) {
    const s = decodeEscapes(text).trim();
    if (!s) return '';
    let inner = s;
    if (/^[[{]/.test(s)) {
      try {
        const j = JSON.parse(s);
        const m = j && typeof j === 'object' ? (j.message || j.detail || j.error || j.msg) : null;
        if (m && typeof m === 'string') inner = m;
        else if (m && typeof m === 'object') inner = JSON.stringify(m);
        else inner = '';
      } catch (_) { /* not JSON after all */ }
    }
    for (const [re, summary] of MACHINE_SUMMARIES) {
      if (re.test(inner) || re.test(s)) return summary;
    }
    if (!inner) return '对方返回了一段 JSON 消息';
    return inner;
  }

  // machineTextNode shows machine text as its summary, with the decoded raw
  // text behind a "详情" toggle when the two differ.
  function machineTextNode(text, className) {
    const raw = decodeEscapes(text);
    const summary = machineSummary(raw);
    const box = h('div', { className: className || 'machine-text' }, h('span', { className: 'machine-summary' }, summary));
    if (raw.trim() && raw.trim() !== summary) {
      box.appendChild(h('details', { className: 'raw-toggle' }, h('summary', null, '详情'),
        h('pre', { className: 'detail' }, raw)));
    }
    return box;
  }

  function statusBadge(status) {
    const key = status === null || status === undefined ? '' : String(status);
    const known = Object.prototype.hasOwnProperty.call(STATUS_BADGES, key) ? STATUS_BADGES[key] : null;
    const label = known ? known[0] : key;
    const tone = known ? known[1] : 'info';
    return '<span class="badge ' + tone + '"><span class="dot"></span>' + escapeHtml(label) + '</span>';
  }

  function lrStatusBadge(status) {
    return statusBadge(!status || status === 'updating' ? 'pending' : status);
  }

  // An element built from outside text: strings and numbers among the
  // children become text nodes, never markup. props: className, title,
  // type, placeholder, value, disabled, readOnly, onclick, oninput, onchange,
  // dataset and any other attribute.
  function h(tag, props, ...children) {
    const el = document.createElement(tag);
    const p = props || {};
    Object.keys(p).forEach((k) => {
      const v = p[k];
      if (v === undefined || v === null || v === false) return;
      if (k === 'className') el.className = v;
      else if (k === 'dataset') Object.assign(el.dataset, v);
      else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
      else if (k === 'value' || k === 'checked' || k === 'readOnly' || k === 'disabled') el[k] = v;
      else el.setAttribute(k, v === true ? '' : String(v));
    });
    children.flat(Infinity).forEach((c) => {
      if (c === null || c === undefined || c === false) return;
      el.appendChild(c instanceof Node ? c : document.createTextNode(String(c)));
    });
    return el;
  }

  // The status badge as an element.
  function badgeNode(status) {
    const tpl = document.createElement('template');
    tpl.innerHTML = statusBadge(status);
    return tpl.content.firstChild;
  }

  function renderNotEnabled(contentId) {
    const el = $(contentId);
    if (el) el.innerHTML = '<div class="panel-disabled">' + NOT_ENABLED_TEXT + '</div>';
  }

  function renderLoadError(contentId, err) {
    const el = $(contentId);
    if (el) el.innerHTML = '<div class="card panel-error">加载失败：' + escapeHtml(errorText(err)) + '</div>';
  }

  // errorText is the operator text of a failure; the browser's English
  // network errors are given in Chinese.
  function errorText(err) {
    if (!err) return '';
    const text = err.message !== undefined ? String(err.message) : String(err);
    if (/^(failed to fetch|networkerror|load failed)/i.test(text)) return '无法连接服务器（网络错误）';
    return decodeEscapes(text);
  }

  // ---- Toasts ----

  const TOAST_ICONS = { success: '✓', error: '✕', warning: '!', info: 'i' };

  function toast(msg, type, durationMs) {
    const kind = Object.prototype.hasOwnProperty.call(TOAST_ICONS, type) ? type : 'info';
    const duration = durationMs || (kind === 'error' ? TOAST_MS.error : TOAST_MS.normal);
    const text = msg === null || msg === undefined ? '' : String(msg);
    const el = document.createElement('div');
    el.className = 'toast ' + kind + (text.indexOf('\n') >= 0 ? ' multiline' : '');
    el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    el.innerHTML = '<span class="toast-icon">' + TOAST_ICONS[kind] + '</span>' +
      '<span class="toast-msg">' + escapeHtml(text) + '</span>';
    $('toastContainer').appendChild(el);
    setTimeout(() => {
      el.classList.add('leaving');
      setTimeout(() => el.remove(), 200);
    }, duration);
    return el;
  }

  function toastOpSummary(title, detailText, type) {
    const lines = String(detailText === null || detailText === undefined ? '' : detailText).split('\n');
    const first = lines.map((l) => l.trim()).find((l) => l !== '');
    const msg = first ? title + ' — ' + first : String(title);
    toast(msg, type, type === 'error' ? TOAST_MS.error : TOAST_MS.long);
  }

  // ---- Modals ----

  function closeModal() {
    $('modalContainer').innerHTML = '';
    if (modalKeyHandler) {
      document.removeEventListener('keydown', modalKeyHandler);
      modalKeyHandler = null;
    }
    if (timers.queueList) {
      clearInterval(timers.queueList);
      timers.queueList = null;
    }
  }

  function showModal(title, content, actions, options) {
    closeModal();
    const opts = options || {};
    const overlay = document.createElement('div');
    overlay.className = 'modal-overlay';
    const modal = document.createElement('div');
    let cls = 'modal';
    if (opts.wide) cls += ' wide';
    if (opts.xwide) cls += ' xwide';
    if (opts.viewer) cls += ' viewer';
    modal.className = cls;
    modal.setAttribute('role', 'dialog');
    modal.setAttribute('aria-modal', 'true');

    const header = document.createElement('div');
    header.className = 'modal-header';
    header.innerHTML = '<h3 class="modal-title">' + escapeHtml(title) + '</h3>' +
      '<button type="button" class="modal-close" aria-label="关闭">✕</button>';
    header.querySelector('.modal-close').addEventListener('click', closeModal);
    modal.appendChild(header);

    const body = document.createElement('div');
    body.className = 'modal-body';
    if (content instanceof Node) body.appendChild(content);
    else body.innerHTML = content === null || content === undefined ? '' : String(content);
    modal.appendChild(body);

    if (actions && actions.length) {
      const footer = document.createElement('div');
      footer.className = 'modal-footer';
      actions.forEach((action) => {
        const btn = document.createElement('button');
        btn.type = 'button';
        btn.className = 'btn ' + (action.className || 'secondary');
        btn.textContent = action.label;
        btn.addEventListener('click', async (ev) => {
          let result;
          try {
            result = action.onClick ? await action.onClick(ev) : undefined;
          } catch (err) {
            toast(errorText(err) || '操作失败', 'error');
            return;
          }
          // The handler may have opened another modal; close only this one.
          if (result !== false && overlay.isConnected) closeModal();
        });
        footer.appendChild(btn);
      });
      modal.appendChild(footer);
    }

    overlay.appendChild(modal);
    overlay.addEventListener('click', (ev) => {
      if (ev.target === overlay) closeModal();
    });
    modalKeyHandler = (ev) => {
      if (ev.key === 'Escape') closeModal();
    };
    document.addEventListener('keydown', modalKeyHandler);
    $('modalContainer').appendChild(overlay);
    return modal;
  }

  function showDetailModal(title, data) {
    let text;
    if (typeof data === 'string') text = data;
    else if (data === undefined) text = '';
    else text = JSON.stringify(data, null, 2);
    showModal(title, '<pre class="detail">' + escapeHtml(text) + '</pre>', null, { wide: true });
  }

  // ---- Token and session ----

  // The "exp" claim of a token in milliseconds, or 0.
  function tokenExpMs(token) {
    if (!token) return 0;
    const parts = String(token).split('.');
    if (parts.length < 2) return 0;
    try {
      let b64 = parts[1].replace(/-/g, '+').replace(/_/g, '/');
      while (b64.length % 4) b64 += '=';
      const bin = atob(b64);
      const bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      const claims = JSON.parse(new TextDecoder().decode(bytes));
      const exp = Number(claims && claims.exp);
      return isFinite(exp) && exp > 0 ? exp * 1000 : 0;
    } catch (_) {
      return 0;
    }
  }

  function saveAuthSession(data) {
    if (!data || !data.token) return false;
    state.token = String(data.token);
    storageSet(localStorage, STORAGE_TOKEN, state.token);
    if (data.email) {
      state.email = String(data.email);
      storageSet(localStorage, STORAGE_EMAIL, state.email);
    }
    const parsed = parseUtcTime(data.expires_at);
    const exp = parsed ? parsed.getTime() : tokenExpMs(state.token);
    if (exp) storageSet(localStorage, STORAGE_TOKEN_EXP, String(exp));
    else storageRemove(localStorage, STORAGE_TOKEN_EXP);
    return true;
  }

  function tokenRemainingMs() {
    if (!state.token) return 0;
    let exp = tokenExpMs(state.token);
    if (exp) storageSet(localStorage, STORAGE_TOKEN_EXP, String(exp));
    else exp = Number(storageGet(localStorage, STORAGE_TOKEN_EXP)) || 0;
    if (!exp) return 0;
    return exp - Date.now();
  }

  function sessionUsable() {
    return !!state.token && tokenRemainingMs() > 0;
  }

  // One refresh at a time; callers during a refresh share its outcome.
  function refreshAuthToken() {
    if (refreshInFlight) return refreshInFlight;
    const token = state.token;
    refreshInFlight = (async () => {
      try {
        const resp = await fetch(API_BASE + '/auth/refresh', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token },
        });
        if (resp.status === 401) {
          logout(true);
          return false;
        }
        let json;
        try { json = await resp.json(); } catch (_) { return false; }
        if (!json || typeof json !== 'object' || json.code >= 400) return false;
        return saveAuthSession(json.data);
      } catch (_) {
        return false; // network failure: the next check tries again
      } finally {
        refreshInFlight = null;
      }
    })();
    return refreshInFlight;
  }

  async function ensureAuthTokenFresh() {
    if (!state.token) return;
    const remaining = tokenRemainingMs();
    if (remaining <= 0) {
      logout(true);
      return;
    }
    if (remaining < TOKEN_REFRESH_THRESHOLD_MS) await refreshAuthToken();
  }

  function startTokenCheck() {
    stopTokenCheck();
    ensureAuthTokenFresh();
    timers.tokenCheck = setInterval(ensureAuthTokenFresh, TOKEN_CHECK_INTERVAL_MS);
  }

  function stopTokenCheck() {
    if (timers.tokenCheck) {
      clearInterval(timers.tokenCheck);
      timers.tokenCheck = null;
    }
  }

  // ---- API calls ----

  async function request(method, path, body) {
    if (state.token) await ensureAuthTokenFresh();
    const headers = { 'Content-Type': 'application/json' };
    if (state.token) headers.Authorization = 'Bearer ' + state.token;
    const init = { method: method, headers: headers };
    if (body !== undefined && body !== null) init.body = JSON.stringify(body);
    const resp = await fetch(API_BASE + path, init);
    let json;
    try { json = await resp.json(); } catch (_) { json = null; }
    if (!json || typeof json !== 'object') json = { code: resp.status, message: 'invalid response' };
    if (resp.status === 401) {
      logout(true);
      throw new Error(json.message || '未授权');
    }
    if (json.code >= 400) throw new Error(json.message || '请求失败');
    return json.data;
  }

  // ---- Sign-in and sign-out ----

  async function login(ev) {
    ev.preventDefault();
    const email = $('loginEmail').value.trim();
    const password = $('loginPassword').value;
    const button = $('loginForm').querySelector('button[type="submit"]');
    button.disabled = true;
    try {
      let json;
      try {
        const resp = await fetch(API_BASE + '/auth/login', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ email: email, password: password }),
        });
        try { json = await resp.json(); } catch (_) { json = null; }
      } catch (err) {
        toast(errorText(err) || '登录失败', 'error', TOAST_MS.error);
        return;
      }
      if (!json || typeof json !== 'object') json = { message: 'invalid response' };
      if (json.code >= 400 || !saveAuthSession(json.data)) {
        toast(json.message || '登录失败', 'error', TOAST_MS.error);
        return;
      }
      $('loginPassword').value = '';
      toast('登录成功', 'success', TOAST_MS.brief);
      showApp();
    } finally {
      button.disabled = false;
    }
  }

  function showLogin() {
    stopTokenCheck();
    setNavOpen(false);
    closeModal();
    $('mainApp').hidden = true;
    $('loginPage').hidden = false;
    document.body.setAttribute('data-auth', 'signed-out');
    $('settingsSaveBtn').hidden = true;
  }

  function showApp() {
    $('loginPage').hidden = true;
    $('mainApp').hidden = false;
    document.body.setAttribute('data-auth', 'signed-in');
    const email = state.email || '';
    $('sidebarUserName').textContent = email.split('@')[0] || 'Admin';
    $('sidebarAvatar').textContent = (email.charAt(0) || 'A').toUpperCase();
    startTokenCheck();
    refreshAlertBadge();
    selectPage(state.currentPage);
  }

  function logout(silent) {
    stopTokenCheck();
    stopDashboardHealthPoll();
    stopSyncMapPoll();
    stopFileFlowReload();
    clearOpsResults();
    state.token = '';
    state.email = '';
    storageRemove(localStorage, STORAGE_TOKEN);
    storageRemove(localStorage, STORAGE_EMAIL);
    storageRemove(localStorage, STORAGE_TOKEN_EXP);
    if (!silent) toast('已退出登录', 'info', TOAST_MS.brief);
    showLogin();
  }

  function confirmLogout() {
    showModal('退出登录', '<p>确定退出当前账号？</p>', [
      { label: '取消', className: 'secondary' },
      { label: '退出', className: 'danger', onClick: () => logout(false) },
    ]);
  }

  // ---- Navigation and page timers ----

  function stopDashboardHealthPoll() {
    if (timers.dashboardHealth) {
      clearInterval(timers.dashboardHealth);
      timers.dashboardHealth = null;
    }
  }

  function stopSyncMapPoll() {
    if (timers.syncMap) {
      clearInterval(timers.syncMap);
      timers.syncMap = null;
    }
  }

  function stopFileFlowReload() {
    if (timers.fileFlow) {
      clearTimeout(timers.fileFlow);
      timers.fileFlow = null;
    }
  }

  // The page scripts' timers: "dashboardHealth" and "syncMap" (intervals),
  // "fileFlow" (a timeout). A new one replaces the old; page changes and
  // sign-out stop them.
  const PAGE_TIMER_STOPS = {
    dashboardHealth: stopDashboardHealthPoll, syncMap: stopSyncMapPoll, fileFlow: stopFileFlowReload,
  };
  function setPageTimer(name, id) {
    PAGE_TIMER_STOPS[name]();
    timers[name] = id;
  }

  const PAGE_LOADERS = {
    dashboard: () => loadDashboard(),
    syncmap: () => loadSyncMap(),
    alerts: () => loadAlerts(),
    fileflow: () => loadFileFlow(),
    assetops: () => loadAssetOps(),
    maintenance: () => loadMaintenance(),
    devices: () => loadDevices(),
    settings: () => loadSettings(),
  };

  // The navigation drawer of narrow screens.
  function setNavOpen(open) {
    document.body.classList.toggle('nav-open', !!open);
    const toggle = $('navToggle');
    if (toggle) {
      toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
      toggle.setAttribute('aria-label', open ? '关闭导航菜单' : '打开导航菜单');
    }
    const scrim = $('navScrim');
    if (scrim) scrim.hidden = !open;
  }

  function selectPage(key) {
    if (!Object.prototype.hasOwnProperty.call(PAGE_LOADERS, key)) key = 'dashboard';
    setNavOpen(false);
    stopDashboardHealthPoll();
    stopSyncMapPoll();
    stopFileFlowReload();
    if (key === 'syncmap') pageState.syncMapExpanded = new Set();
    state.currentPage = key;
    Object.keys(PAGE_LOADERS).forEach((k) => {
      const page = $(k + 'Page');
      if (page) page.classList.toggle('active', k === key);
    });
    document.querySelectorAll('.nav-item[data-page]').forEach((item) => {
      const active = item.getAttribute('data-page') === key;
      item.classList.toggle('active', active);
      if (active) item.setAttribute('aria-current', 'page');
      else item.removeAttribute('aria-current');
    });
    $('settingsSaveBtn').hidden = key !== 'settings';
    PAGE_LOADERS[key]();
  }

  async function refreshAlertBadge() {
    try {
      const data = await request('GET', '/alerts/count');
      const count = Number(data && data.count) || 0;
      const badge = $('alertBadge');
      badge.textContent = String(count);
      badge.hidden = count <= 0;
    } catch (_) {
      // leave the badge as it was
    }
  }

  // ---- Pages ----
  // The pages render into their content containers. Pages whose endpoints
  // are not served yet show the "not enabled" panel.

  function loadDashboard() { runPage('dashboard'); }
  function loadSyncMap() { runPage('syncmap'); }
  function expandAllSyncMap() { runPageAction('syncmap', 'expandAll'); }
  function collapseAllSyncMap() { runPageAction('syncmap', 'collapseAll'); }
  function scrollToLatestModified() { runPageAction('syncmap', 'scrollToLatest'); }
  function loadAlerts() { runPage('alerts'); }
  function ignoreAllAlerts() { runAction('ignoreAllAlerts'); }
  function retryAllSyncFailureAlerts() { runAction('retryAllSyncFailureAlerts'); }
  function loadFileFlow() { runPage('fileflow'); }
  // Pages built in their own scripts register here (APP.registerPage), with
  // the named actions of their header buttons; a page without a registered
  // loader shows the "not enabled" panel.
  const pageModules = {};
  const pageActions = {};
  function registerPage(key, loader, actions) {
    pageModules[key] = loader;
    pageActions[key] = actions || {};
  }
  function runPage(key) {
    if (pageModules[key]) pageModules[key]();
    else renderNotEnabled(key + 'Content');
  }
  function runPageAction(key, name) {
    const action = pageActions[key] && pageActions[key][name];
    if (action) action();
  }
  // Actions behind APP's inline-button names (APP.registerAction).
  const namedActions = {};
  function registerAction(name, fn) { namedActions[name] = fn; }
  function runAction(name) { return namedActions[name] ? namedActions[name]() : undefined; }

  function loadAssetOps() { runPage('assetops'); }
  function loadMaintenance() { runPage('maintenance'); }
  function loadDevices() { runPage('devices'); }
  function loadSettings() { runPage('settings'); }

  function saveAllSettings() {
    if (namedActions.saveAllSettings) return namedActions.saveAllSettings();
    toast('暂无可保存的配置', 'warning');
    showSettingsBanner('暂无可保存的配置项', false);
    return undefined;
  }

  let settingsBannerTimer = null;
  function showSettingsBanner(text, isError) {
    const banner = $('settingsBanner');
    banner.textContent = text;
    banner.classList.toggle('error', !!isError);
    banner.hidden = false;
    if (settingsBannerTimer) clearTimeout(settingsBannerTimer);
    settingsBannerTimer = setTimeout(() => { banner.hidden = true; }, isError ? 30000 : 20000);
  }

  // ---- Document viewer ----

  // Markdown above this many characters is shown as plain text: the
  // renderer recurses per block and runs out of stack on very large files.
  const VIEWER_MARKDOWN_MAX_CHARS = 1024 * 1024;
  // Plain text shown at once; the rest is behind "查看原始文件".
  const VIEWER_PLAIN_MAX_CHARS = 256 * 1024;

  function viewerPath(path) {
    return String(path).split('/').map(encodeURIComponent).join('/');
  }

  // openRawFile opens the file itself in a new tab (the request needs the
  // token, so it goes through fetch and a blob).
  async function openRawFile(path) {
    try {
      if (state.token) await ensureAuthTokenFresh();
      const resp = await fetch(API_BASE + '/viewer/raw/' + viewerPath(path), {
        headers: state.token ? { Authorization: 'Bearer ' + state.token } : {},
      });
      if (resp.status === 401) {
        logout(true);
        return;
      }
      if (!resp.ok) throw new Error('HTTP ' + resp.status);
      const blob = new Blob([await resp.arrayBuffer()], { type: 'text/plain;charset=utf-8' });
      const url = URL.createObjectURL(blob);
      window.open(url, '_blank', 'noopener');
      setTimeout(() => URL.revokeObjectURL(url), 60000);
    } catch (err) {
      toast('打开原始文件失败：' + errorText(err), 'error');
    }
  }

  function viewerBody(path, data) {
    const content = data && data.content !== undefined && data.content !== null ? String(data.content) : '';
    const isMarkdown = (data && data.type === 'markdown') || /\.(md|markdown|mdown)$/i.test(String(path));
    if (isMarkdown && content.length <= VIEWER_MARKDOWN_MAX_CHARS && window.marked && window.DOMPurify) {
      const box = document.createElement('div');
      box.className = 'markdown-body';
      box.innerHTML = window.DOMPurify.sanitize(window.marked.parse(content));
      return box;
    }
    const box = h('div', { className: 'viewer-plain' });
    const cut = content.length > VIEWER_PLAIN_MAX_CHARS;
    if (cut || (isMarkdown && content.length > VIEWER_MARKDOWN_MAX_CHARS)) {
      box.appendChild(h('p', { className: 'muted small viewer-note' },
        '文件较大（' + formatFileSize(content.length) + '），以纯文本显示' + (cut ? '前 ' + formatFileSize(VIEWER_PLAIN_MAX_CHARS) : '') + '。',
        ' ', h('button', { type: 'button', className: 'btn link', onclick: () => openRawFile(path) }, '查看原始文件')));
    }
    box.appendChild(h('pre', { className: 'plain' }, cut ? content.slice(0, VIEWER_PLAIN_MAX_CHARS) : content));
    return box;
  }

  // openViewer shows a library file; every failure, the rendering included,
  // ends in an error toast.
  async function openViewer(path) {
    let data;
    try {
      data = await request('GET', '/viewer/' + viewerPath(path));
    } catch (err) {
      toast('打开文件失败：' + (errorText(err) || '请求失败'), 'error');
      return;
    }
    try {
      showModal(path, viewerBody(path, data), null, { viewer: true });
    } catch (err) {
      toast('文件显示失败：' + (errorText(err) || '未知错误'), 'error');
    }
  }

  // ---- Start-up ----

  function bindShell() {
    if (window.marked && typeof window.marked.setOptions === 'function') {
      window.marked.setOptions({ gfm: true, breaks: true });
    }
    $('loginForm').addEventListener('submit', login);
    document.querySelectorAll('.nav-item[data-page]').forEach((item) => {
      item.addEventListener('click', (ev) => {
        ev.preventDefault();
        selectPage(item.getAttribute('data-page'));
      });
    });
    const user = $('sidebarUser');
    user.addEventListener('click', confirmLogout);
    user.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' || ev.key === ' ') {
        ev.preventDefault();
        confirmLogout();
      }
    });
    $('settingsSaveBtn').addEventListener('click', () => saveAllSettings());
    $('navToggle').addEventListener('click', () => setNavOpen(!document.body.classList.contains('nav-open')));
    $('navScrim').addEventListener('click', () => setNavOpen(false));
    document.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape' && document.body.classList.contains('nav-open')) setNavOpen(false);
    });
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible' && state.token) ensureAuthTokenFresh();
    });
  }

  function start() {
    bindShell();
    state.token = storageGet(localStorage, STORAGE_TOKEN) || '';
    state.email = storageGet(localStorage, STORAGE_EMAIL) || '';
    if (!state.token) {
      showLogin();
      return;
    }
    if (sessionUsable()) showApp();
    else logout(true);
  }

  window.APP = {
    registerPage: registerPage,
    registerAction: registerAction,
    // The shell's helpers for the page scripts.
    shell: {
      request: request,
      toast: toast,
      showModal: showModal,
      showDetailModal: showDetailModal,
      closeModal: closeModal,
      statusBadge: statusBadge,
      lrStatusBadge: lrStatusBadge,
      badgeNode: badgeNode,
      escapeHtml: escapeHtml,
      truncateText: truncateText,
      formatLocalTimeShort: formatLocalTimeShort,
      openViewer: openViewer,
      SYNC_MAP_POLL_MS: SYNC_MAP_POLL_MS,
      // Page memory the shell resets: syncMapExpanded on opening the ledger.
      pageState: pageState,
      setPageTimer: setPageTimer,
      h: h,
      errorText: errorText,
      renderLoadError: renderLoadError,
      formatLocalTime: formatLocalTime,
      formatLocalTimeShort: formatLocalTimeShort,
      truncateText: truncateText,
      showSettingsBanner: showSettingsBanner,
      formatFileSize: formatFileSize,
      displayNum: displayNum,
      parseUtcTime: parseUtcTime,
      loadOpsResults: loadOpsResults,
      saveOpsResult: saveOpsResult,
      TOAST_MS: TOAST_MS,
      state: state,
      // The queue modal's refresh timer; closeModal stops it.
      setQueueTimer: (id) => {
        if (timers.queueList) clearInterval(timers.queueList);
        timers.queueList = id;
      },
      currentPage: () => state.currentPage,
      actionLabel: actionLabel,
      engineLabel: engineLabel,
      decodeEscapes: decodeEscapes,
      machineSummary: machineSummary,
      machineTextNode: machineTextNode,
    },
    showToast: toast,
    showModal: showModal,
    showDetailModal: showDetailModal,
    closeModal: closeModal,
    loadDashboard: loadDashboard,
    loadSyncMap: loadSyncMap,
    expandAllSyncMap: expandAllSyncMap,
    collapseAllSyncMap: collapseAllSyncMap,
    scrollToLatestModified: scrollToLatestModified,
    refreshAlertBadge: refreshAlertBadge,
    loadAlerts: loadAlerts,
    loadFileFlow: loadFileFlow,
    ignoreAllAlerts: ignoreAllAlerts,
    retryAllSyncFailureAlerts: retryAllSyncFailureAlerts,
    loadMaintenance: loadMaintenance,
    loadDevices: loadDevices,
    loadSettings: loadSettings,
    saveAllSettings: saveAllSettings,
    loadAssetOps: loadAssetOps,
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
