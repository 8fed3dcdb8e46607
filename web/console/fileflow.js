// The file-flow page ("文件流水表"): per document the last operation of
// git, Open WebUI or LightRAG, one page of PER_PAGE rows at a time (newest
// first), the page loaded again 5 s after each load ends while the page is
// open. Only the rows in view are drawn (APP.RowWindow), as escaped HTML
// text; an answer equal to the last one is not drawn again. Main thread only.
(function () {
  'use strict';

  const S = window.APP.shell;
  const h = S.h;
  const esc = S.escapeHtml;
  const $ = (id) => document.getElementById(id);

  const RELOAD_MS = 5000;
  const PER_PAGE = 100;
  const ID_CHARS = 16;
  const ROW_HEIGHT = 76;
  const HEAD = ['文件', '大小 / 类型', '文件修改时间', 'Git', 'OWUI', 'LR', '排序依据'];
  const SORTS = [['latest', '最新操作'], ['git', 'Git'], ['owui', 'OWUI'], ['lr', 'LightRAG']];
  const SOURCES = [['', '全部来源'], ['git', 'Git'], ['owui', 'OWUI'], ['lr', 'LightRAG']];
  const ACTIONS = [['', '全部操作'], ['added', '新增'], ['modified', '修改'], ['deleted', '删除'], ['renamed', '重命名']];
  const TYPES = [['', '全部类型'], ['markdown', 'Markdown'], ['other', '其他']];
  const MODULE_TONES = { git: 'module-git', owui: 'module-owui' };

  let headerBuilt = false;
  let seq = 0;
  let lastAnswer = null; // the JSON text of the last answer drawn, with its filters
  let shown = [];        // the rows of the table
  let page = 1;          // the page shown
  let totalPages = 1;

  function present(v) { return v !== undefined && v !== null && v !== ''; }
  function str(v) { return present(v) ? String(v) : ''; }
  function onFileFlow() { return S.currentPage() === 'fileflow'; }
  function value(id) { const el = $(id); return el ? el.value : ''; }

  function select(id, label, options) {
    return h('label', { className: 'select-field' }, h('span', { className: 'muted small' }, label),
      h('select', { id: id, onchange: () => { page = 1; reloadNow(); } }, options.map(([v, l]) => h('option', { value: v }, l))));
  }

  function buildHeader() {
    if (headerBuilt) return;
    const actions = document.querySelector('#fileflowPage .page-actions');
    if (!actions) return;
    actions.replaceChildren(
      h('input', { id: 'fileflowSearch', className: 'input search', type: 'search', placeholder: '搜索文件/路径...',
        'aria-label': '搜索文件/路径', oninput: () => { page = 1; reloadNow(); } }),
      select('fileflowSort', '排序依据', SORTS),
      select('fileflowSource', '来源模块', SOURCES),
      select('fileflowAction', '操作类型', ACTIONS),
      select('fileflowType', '文件类型', TYPES),
      h('button', { type: 'button', className: 'btn secondary', onclick: () => reloadNow() }, '刷新'));
    headerBuilt = true;
  }

  function flowPath() {
    const params = new URLSearchParams();
    params.set('module', value('fileflowSort') || 'latest');
    params.set('page', String(page));
    params.set('perPage', String(PER_PAGE));
    const source = value('fileflowSource');
    if (source) params.set('source', source);
    const action = value('fileflowAction');
    const type = value('fileflowType');
    const search = value('fileflowSearch').trim();
    if (action) params.set('action', action);
    if (type) params.set('file_type', type);
    if (search) params.set('search', search);
    return '/file-flow?' + params.toString();
  }

  function when(v) { return '<div class="muted small">' + esc(S.formatLocalTime(v)) + '</div>'; }
  function sub(v) { return '<div class="muted small mono">' + esc(v) + '</div>'; }

  function typeLabel(t) {
    const v = str(t).toLowerCase();
    if (v === 'md' || v === '.md' || v === 'markdown') return 'Markdown';
    return v ? v : '其他';
  }

  function goTo(p) {
    page = Math.min(Math.max(1, p), Math.max(1, totalPages));
    reloadNow();
  }

  function pager(total) {
    return h('div', { className: 'pager', id: 'fileflowPager' },
      h('button', { type: 'button', className: 'btn secondary small', disabled: page <= 1, onclick: () => goTo(page - 1) }, '上一页'),
      h('span', { className: 'muted small' }, '第 ' + page + ' / ' + Math.max(1, totalPages) + ' 页 · 每页 ' + PER_PAGE + ' 条'),
      h('button', { type: 'button', className: 'btn secondary small', disabled: page >= totalPages, onclick: () => goTo(page + 1) }, '下一页'),
      h('span', { className: 'muted small' }, '共 ' + total + ' 条'));
  }

  function rowHtml(idx) {
    const it = shown[idx] || {};
    const module = str(it.module_source);
    const tone = MODULE_TONES[module] || 'module-lr';
    const lrId = present(it.lr_doc_id) ? it.lr_doc_id : it.lr_track_id;
    const path = str(it.rel_path);
    return '<tr class="flow-row">' +
      '<td class="flow-file" title="' + esc(path) + '"><div class="flow-name">' + esc(str(it.file_name)) + '</div>' + sub(path) + '</td>' +
      '<td>' + esc(S.formatFileSize(it.file_size)) + '<div class="muted small">' + esc(typeLabel(it.file_type)) + '</div></td>' +
      '<td>' + esc(S.formatLocalTime(it.file_mtime)) + '</td>' +
      '<td>' + S.statusBadge(it.git_status) + when(it.git_at) + sub(present(it.last_commit_by) ? it.last_commit_by : 'system') + '</td>' +
      '<td>' + S.statusBadge(it.owui_status) + when(it.owui_sync_at) + sub(S.truncateText(str(it.owui_doc_id), ID_CHARS)) + '</td>' +
      '<td>' + S.lrStatusBadge(it.lr_status) + when(it.lr_sync_at) + sub(S.truncateText(str(lrId), ID_CHARS)) + '</td>' +
      '<td><span class="badge ' + tone + '">' + esc(S.engineLabel(module)) + '</span>' +
      '<div class="small">' + esc(S.actionLabel(str(it.operation))) + '</div>' + when(it.operation_at) + '</td></tr>';
  }

  function render(items, total) {
    shown = items;
    const tbody = h('tbody');
    const box = h('div', { className: 'table-scroll', id: 'fileflowScroll' },
      h('table', { className: 'table flow-table', id: 'fileflowTable' },
        h('colgroup', null, HEAD.map((_, i) => h('col', { className: 'flow-col-' + i }))),
        h('thead', null, h('tr', null, HEAD.map((t) => h('th', null, t)))),
        tbody));
    $('fileflowContent').replaceChildren(h('div', { className: 'card flow-card' }, box,
      h('div', { id: 'fileflowFoot', className: 'card-foot' }, '共 ' + total + ' 条记录 · 最新操作显示在顶部'),
      totalPages > 1 ? pager(total) : null));
    const rows = new window.APP.RowWindow(box, tbody, {
      rowHeight: ROW_HEIGHT, columns: HEAD.length, rowHtml: rowHtml,
      emptyHtml: '<tr><td colspan="7" class="panel-empty-cell">暂无记录</td></tr>',
    });
    rows.setCount(items.length);
  }

  function scheduleReload() {
    if (!onFileFlow()) return;
    S.setPageTimer('fileFlow', setTimeout(() => { if (onFileFlow()) loadFileFlow(); }, RELOAD_MS));
  }

  function reloadNow() {
    if (onFileFlow()) loadFileFlow();
  }

  async function loadFileFlow() {
    buildHeader();
    const mine = ++seq;
    const path = flowPath();
    let data;
    try {
      data = await S.request('GET', path);
    } catch (err) {
      if (mine !== seq) return;
      lastAnswer = null;
      if (onFileFlow()) S.renderLoadError('fileflowContent', err);
      scheduleReload();
      return;
    }
    if (mine !== seq) return;
    if (onFileFlow()) {
      const answer = path + '\n' + JSON.stringify(data);
      if (answer !== lastAnswer || !$('fileflowTable')) {
        lastAnswer = answer;
        const items = Array.isArray(data && data.items) ? data.items : [];
        const total = Number(data && data.total) || items.length;
        totalPages = Math.max(1, Number(data && data.totalPages) || 1);
        if (page > totalPages) {
          // The list shrank under the page shown: show its last page.
          page = totalPages;
          loadFileFlow();
          return;
        }
        render(items, total);
      }
    }
    scheduleReload();
  }

  window.APP.registerPage('fileflow', () => {
    lastAnswer = null;
    page = 1;
    loadFileFlow();
  });
})();
