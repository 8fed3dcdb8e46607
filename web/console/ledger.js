// The ledger browser ("知识资产账本"): the ledger as a folder tree with the
// three status badges per file, the document viewer, the per-file history
// modal, and a 10 s refresh that updates the rows in place. The open tree
// is flattened into one list of rows of which only those in view are drawn
// (APP.RowWindow), as escaped HTML text: every outside value goes through
// escapeHtml. Main thread only.
(function () {
  'use strict';

  const S = window.APP.shell;
  const h = S.h;
  const esc = S.escapeHtml;
  const $ = (id) => document.getElementById(id);

  const INDENT_PX = 18;
  const ROW_HEIGHT = 44;
  const HIGHLIGHT_MS = 3200;
  const collator = new Intl.Collator(undefined, { numeric: false });

  const view = {
    items: [],          // every item of the last load, deleted ones included
    entries: [],        // the rows of the open tree, by data-idx: {folder, depth, open} or {file, item, depth}
    tree: null,
    rows: null,         // the RowWindow of the table body
    flash: null,        // {path, until}: the row to highlight
    total: 0,
    visible: 0,
    hidden: 0,
    showDeleted: false,
    highlightPath: '',
    refreshedAt: null,
    closed: new Set(),  // folders closed by hand (they stay closed although abnormal)
    seq: 0,
  };
  let headerBuilt = false;

  function present(v) { return v !== undefined && v !== null && v !== ''; }
  function str(v) { return present(v) ? String(v) : ''; }
  function expanded() { return S.pageState.syncMapExpanded; }
  function onLedger() { return S.currentPage() === 'syncmap'; }

  function isDeleted(it) {
    return it.is_deleted === true || it.git_status === 'pending_delete' ||
      it.owui_status === 'deleted' || it.lr_status === 'deleted';
  }

  function syncHash(it) { return str(it.sync_hash) || str(it.file_hash); }

  // isAbnormal: a status that is not final, or an engine hash that drifted
  // from the sync hash (an empty engine hash counts, an empty git hash not).
  function isAbnormal(it) {
    const git = str(it.git_status) || 'pending';
    const owui = str(it.owui_status) || 'pending';
    const lr = str(it.lr_status) || 'pending';
    if (git !== 'committed' && git !== 'synced') return true;
    if (owui !== 'synced' && owui !== 'deleted') return true;
    if (lr !== 'synced' && lr !== 'deleted') return true;
    const sh = syncHash(it);
    if (!sh) return false;
    if (str(it.git_hash) && str(it.git_hash) !== sh) return true;
    return str(it.owui_hash) !== sh || str(it.lr_hash) !== sh;
  }

  function segmentsOf(path) { return str(path).replace(/\\/g, '/').split('/').filter((s) => s !== ''); }

  function buildTree(items) {
    const root = { name: '', key: '', folders: new Map(), files: [], count: 0, abnormal: false };
    items.forEach((it) => {
      const segs = segmentsOf(it.rel_path);
      let node = root;
      const chain = [root];
      for (let i = 0; i < segs.length - 1; i++) {
        let next = node.folders.get(segs[i]);
        if (!next) {
          next = { name: segs[i], key: segs.slice(0, i + 1).join('/'), folders: new Map(), files: [], count: 0, abnormal: false };
          node.folders.set(segs[i], next);
        }
        node = next;
        chain.push(node);
      }
      node.files.push({ name: segs.length ? segs[segs.length - 1] : str(it.rel_path), item: it });
      const bad = isAbnormal(it);
      chain.forEach((n) => { n.count++; if (bad) n.abnormal = true; });
    });
    return root;
  }

  function folderOpen(node) {
    if (view.closed.has(node.key)) return false;
    return expanded().has(node.key) || node.abnormal;
  }

  function fileTime(it) { return present(it.file_mtime) ? it.file_mtime : it.updated; }

  function lines(parts, none) {
    const kept = parts.filter((p) => present(p[1])).map((p) => p[0] + p[1]);
    return kept.length ? kept.join('\n') : none;
  }
  function gitTip(it) {
    return lines([['Commit: ', it.git_commit_id], ['提交人: ', it.last_commit_by], ['Git 哈希: ', it.git_hash],
      ['当前 Sync 哈希: ', it.sync_hash], ['Git 时间: ', present(it.git_at) ? S.formatLocalTime(it.git_at) : '']],
    '暂无 Git 提交信息');
  }
  function owuiTip(it) {
    if (!present(it.owui_hash) && !present(it.owui_sync_at)) return '暂无 OWUI 同步信息';
    const at = present(it.owui_sync_at) ? S.formatLocalTime(it.owui_sync_at) : '';
    return ['OWUI', lines([['哈希: ', it.owui_hash], ['时间: ', at]], '')].filter((l) => l).join('\n');
  }
  function lrTip(it) {
    const body = lines([['哈希: ', it.lr_hash], ['时间: ', present(it.lr_sync_at) ? S.formatLocalTime(it.lr_sync_at) : ''],
      ['Track: ', it.lr_track_id], ['Doc: ', it.lr_doc_id], ['错误: ', it.lr_error]], '');
    return body ? 'LightRAG\n' + body : '暂无 LightRAG 同步信息';
  }
  function sizeTip(it) {
    return 'Syncthing / 磁盘\n哈希: ' + syncHash(it) + '\n时间: ' + S.formatLocalTime(fileTime(it));
  }

  function fileRowHtml(entry, idx) {
    const it = entry.item;
    const depth = entry.depth;
    const path = str(it.rel_path);
    const name = isDeleted(it)
      ? '<span class="file-name deleted" title="' + esc(path) + '">' + esc(entry.name) + '（已删除）</span>'
      : '<button type="button" class="btn link file-name" data-act="open" title="' + esc(path) + '">' + esc(entry.name) + '</button>';
    const flash = view.flash && view.flash.path === path && Date.now() < view.flash.until ? ' highlight' : '';
    return '<tr class="file-row' + flash + '" data-idx="' + idx + '" data-path="' + esc(path) + '">' +
      '<td><div class="tree-line" style="padding-left:' + (depth * INDENT_PX + 20) + 'px">' + name +
      '<span class="file-meta"><span class="file-size" title="' + esc(sizeTip(it)) + '">' +
      esc(S.formatFileSize(it.file_size)) + '</span>' +
      '<span class="file-time">' + esc(S.formatLocalTime(fileTime(it))) + '</span></span></div></td>' +
      '<td class="st-git" title="' + esc(gitTip(it)) + '">' + S.statusBadge(it.git_status) + '</td>' +
      '<td class="st-owui" title="' + esc(owuiTip(it)) + '">' + S.statusBadge(it.owui_status) + '</td>' +
      '<td class="st-lr" title="' + esc(lrTip(it)) + '">' + S.lrStatusBadge(it.lr_status) + '</td>' +
      '<td class="actions"><button type="button" class="btn secondary small" data-act="history">历史</button></td></tr>';
  }

  function folderRowHtml(entry, idx) {
    const node = entry.folder;
    return '<tr class="folder-row" data-idx="' + idx + '" tabindex="0" role="button" aria-expanded="' + (entry.open ? 'true' : 'false') +
      '" aria-label="' + esc(node.name) + '/ ' + node.count + ' 个文件"><td colspan="5"><div class="tree-line" style="padding-left:' +
      (entry.depth * INDENT_PX) + 'px"><span class="chevron">' + (entry.open ? '▼' : '▶') + '</span>' +
      '<span class="folder-name">' + esc(node.name) + '/</span>' +
      '<span class="folder-count" title="该目录及子目录下的文件数">' + node.count + ' 个文件</span></div></td></tr>';
  }

  function rowHtml(idx) {
    const entry = view.entries[idx];
    return entry.folder ? folderRowHtml(entry, idx) : fileRowHtml(entry, idx);
  }

  // flatten lists the rows of the open tree: sub-folders by name first,
  // then the files by path.
  function flatten(node, depth, out) {
    const subs = Array.from(node.folders.values()).sort((a, b) => collator.compare(a.name, b.name));
    subs.forEach((sub) => {
      const open = folderOpen(sub);
      out.push({ folder: sub, depth: depth, open: open });
      if (open) flatten(sub, depth + 1, out);
    });
    node.files.slice().sort((a, b) => collator.compare(str(a.item.rel_path), str(b.item.rel_path))).forEach((f) => {
      out.push({ file: true, item: f.item, name: f.name, depth: depth });
    });
    return out;
  }

  // renderBody draws the tree again; keepScroll keeps the scroll position
  // (a folder opened or closed).
  function renderBody(keepScroll) {
    if (!view.rows || !$('syncmapBody')) return;
    view.entries = view.tree ? flatten(view.tree, 0, []) : [];
    view.rows.setCount(view.entries.length, keepScroll);
  }

  function footText() {
    const parts = [];
    if (view.hidden > 0) {
      parts.push('显示 ' + view.visible + ' 条 · 共 ' + view.total + ' 条');
      parts.push('已隐藏 ' + view.hidden + ' 条已删除（勾选「显示已删除」可查看）');
    } else {
      parts.push('共 ' + view.total + ' 条记录');
    }
    parts.push('状态列悬停查看各平台哈希与时间', '大小悬停查看 Sync 哈希',
      '每 ' + S.SYNC_MAP_POLL_MS / 1000 + ' 秒自动刷新', '最近刷新：' + S.formatLocalTime(view.refreshedAt));
    return parts.join(' · ');
  }

  function paintCounts() {
    const foot = $('syncmapFoot');
    if (foot) foot.textContent = footText();
    const status = $('syncmapStatus');
    if (status) {
      status.textContent = '每 ' + S.SYNC_MAP_POLL_MS / 1000 + ' 秒自动刷新 · ' +
        (view.refreshedAt ? '最近刷新：' + S.formatLocalTime(view.refreshedAt) : '加载中…');
    }
  }

  function takeItems(data) {
    const all = Array.isArray(data && data.items) ? data.items : (Array.isArray(data) ? data : []);
    view.items = all;
    const shown = view.showDeleted ? all : all.filter((it) => !isDeleted(it));
    view.total = all.length;
    view.visible = shown.length;
    view.hidden = all.length - shown.length;
    view.refreshedAt = new Date();
    return shown;
  }

  function treePath() {
    const input = $('syncmapSearch');
    const q = input ? input.value.trim() : '';
    return '/sync-map/tree' + (q ? '?search=' + encodeURIComponent(q) : '');
  }

  function buildHeader() {
    if (headerBuilt) return;
    const actions = document.querySelector('#syncmapPage .page-actions');
    if (!actions) return;
    const button = (label, onclick) => h('button', { type: 'button', className: 'btn secondary', onclick: onclick }, label);
    actions.replaceChildren(
      h('input', { id: 'syncmapSearch', className: 'input search', type: 'search', placeholder: '搜索知识资产...',
        oninput: () => loadSyncMap() }),
      button('刷新', () => loadSyncMap()),
      button('全部展开', expandAll),
      button('全部折叠', collapseAll),
      button('最近修改', scrollToLatest),
      h('label', { className: 'switch-row' },
        h('input', { id: 'syncmapShowDeleted', type: 'checkbox', onchange: (ev) => {
          view.showDeleted = ev.target.checked;
          loadSyncMap();
        } }),
        '显示已删除'),
      h('span', { id: 'syncmapStatus', className: 'muted small' }));
    headerBuilt = true;
  }

  function renderShell() {
    const tbody = h('tbody', { id: 'syncmapBody', onclick: onBodyClick, onkeydown: onBodyKey });
    const table = h('table', { className: 'table ledger-table' },
      h('colgroup', null, h('col', null), h('col', { className: 'col-badge' }), h('col', { className: 'col-badge' }),
        h('col', { className: 'col-badge' }), h('col', { className: 'col-action' })),
      h('thead', null, h('tr', null,
        ['路径 / 大小 / 修改时间', 'Git', 'OWUI', 'LR', '操作'].map((t) => h('th', null, t)))),
      tbody);
    const box = h('div', { className: 'table-scroll', id: 'syncmapScroll' }, table);
    $('syncmapContent').replaceChildren(
      h('div', { className: 'card ledger-card' }, box, h('div', { id: 'syncmapFoot', className: 'card-foot' })));
    view.rows = new window.APP.RowWindow(box, tbody, {
      rowHeight: ROW_HEIGHT, columns: 5, rowHtml: rowHtml,
      emptyHtml: '<tr><td colspan="5" class="panel-empty-cell">暂无数据</td></tr>',
    });
  }

  // Enter and Space open and close a folder row that has the focus; the
  // focus stays on that row after the tree is drawn again.
  function onBodyKey(ev) {
    if (ev.key !== 'Enter' && ev.key !== ' ') return;
    const row = ev.target.closest ? ev.target.closest('tr.folder-row[data-idx]') : null;
    if (!row || ev.target !== row) return;
    ev.preventDefault();
    const idx = row.dataset.idx;
    onBodyClick({ target: row });
    const again = document.querySelector('#syncmapBody tr.folder-row[data-idx="' + idx + '"]');
    if (again) again.focus();
  }

  function onBodyClick(ev) {
    const row = ev.target.closest('tr[data-idx]');
    const entry = row ? view.entries[Number(row.dataset.idx)] : null;
    if (!entry) return;
    if (entry.folder) {
      const key = entry.folder.key;
      if (entry.open) {
        expanded().delete(key);
        view.closed.add(key);
      } else {
        expanded().add(key);
        view.closed.delete(key);
      }
      renderBody(true);
      return;
    }
    const btn = ev.target.closest('button[data-act]');
    if (!btn) return;
    if (btn.dataset.act === 'open') S.openViewer(str(entry.item.rel_path));
    else if (btn.dataset.act === 'history') openHistoryModal(entry.item);
  }

  // highlight marks the row of path for 3.2 s and scrolls it to the centre.
  function highlight(path) {
    const idx = view.entries.findIndex((e) => e.file && str(e.item.rel_path) === path);
    if (idx < 0) return;
    view.flash = { path: path, until: Date.now() + HIGHLIGHT_MS };
    view.rows.scrollToIndex(idx);
    setTimeout(() => {
      view.flash = null;
      document.querySelectorAll('#syncmapBody tr.highlight').forEach((r) => r.classList.remove('highlight'));
    }, HIGHLIGHT_MS);
  }

  async function loadSyncMap() {
    buildHeader();
    const seq = ++view.seq;
    if (!$('syncmapBody')) renderShell();
    paintCounts();
    let data;
    try {
      data = await S.request('GET', treePath());
    } catch (err) {
      if (seq === view.seq && onLedger()) S.renderLoadError('syncmapContent', err);
      return;
    }
    if (seq !== view.seq || !onLedger()) return;
    if (!$('syncmapBody')) renderShell();
    view.tree = buildTree(takeItems(data));
    renderBody();
    paintCounts();
    S.setPageTimer('syncMap', setInterval(refreshInPlace, S.SYNC_MAP_POLL_MS));
    if (view.highlightPath) {
      const path = view.highlightPath;
      view.highlightPath = '';
      highlight(path);
    }
  }

  // refreshInPlace reads the tree again and updates the rows on screen
  // (size, time, badges, tooltips) and the counts; new or vanished files
  // appear at the next full load. Failures are silent.
  async function refreshInPlace() {
    if (!onLedger()) return;
    if (!view.entries.some((e) => e.file) || !$('syncmapBody')) {
      loadSyncMap();
      return;
    }
    const seq = view.seq;
    let data;
    try {
      data = await S.request('GET', treePath());
    } catch (_) {
      return;
    }
    if (seq !== view.seq || !onLedger()) return;
    const byPath = new Map();
    takeItems(data).forEach((it) => byPath.set(str(it.rel_path), it));
    view.entries.forEach((e) => {
      const it = e.file ? byPath.get(str(e.item.rel_path)) : null;
      if (it) e.item = it;
    });
    document.querySelectorAll('#syncmapBody tr.file-row').forEach((row) => {
      const entry = view.entries[Number(row.dataset.idx)];
      if (!entry || !byPath.has(str(entry.item.rel_path))) return;
      const it = entry.item;
      const size = row.querySelector('.file-size');
      size.textContent = S.formatFileSize(it.file_size);
      size.title = sizeTip(it);
      row.querySelector('.file-time').textContent = S.formatLocalTime(fileTime(it));
      const cells = [['.st-git', S.statusBadge(it.git_status), gitTip(it)], ['.st-owui', S.statusBadge(it.owui_status), owuiTip(it)],
        ['.st-lr', S.lrStatusBadge(it.lr_status), lrTip(it)]];
      cells.forEach(([sel, badge, tip]) => {
        const cell = row.querySelector(sel);
        cell.innerHTML = badge;
        cell.title = tip;
      });
    });
    paintCounts();
  }

  function allFolderKeys(node, out) {
    node.folders.forEach((sub) => { out.push(sub.key); allFolderKeys(sub, out); });
    return out;
  }

  function expandAll() {
    if (!view.tree) return;
    allFolderKeys(view.tree, []).forEach((k) => expanded().add(k));
    view.closed.clear();
    renderBody();
  }

  function collapseAll() {
    expanded().clear();
    if (view.tree) allFolderKeys(view.tree, []).forEach((k) => view.closed.add(k));
    renderBody();
  }

  function timeOf(it) {
    const d = S.parseUtcTime(present(it.file_mtime) ? it.file_mtime : (present(it.updated) ? it.updated : it.created));
    return d ? d.getTime() : null;
  }

  // scrollToLatest opens the folders on the path of the latest changed file
  // and highlights it after a reload.
  function scrollToLatest() {
    if (!view.items.length) {
      S.toast('请先加载账本数据', 'warning', S.TOAST_MS.brief);
      return;
    }
    let best = null;
    let bestTime = -Infinity;
    view.items.forEach((it) => {
      if (!view.showDeleted && isDeleted(it)) return;
      const t = timeOf(it);
      if (t !== null && t >= bestTime) { best = it; bestTime = t; }
    });
    if (!best) {
      S.toast('未找到可定位的文件');
      return;
    }
    expanded().clear();
    view.closed.clear();
    const segs = segmentsOf(best.rel_path);
    for (let i = 1; i < segs.length; i++) expanded().add(segs.slice(0, i).join('/'));
    view.highlightPath = str(best.rel_path);
    loadSyncMap();
  }

  // ---- File history ----

  const ACTIONS = [['', '全部操作'], ['added', '新增'], ['modified', '修改'], ['deleted', '删除'], ['renamed', '重命名']];

  function secondKey(value) {
    const d = S.parseUtcTime(value);
    return d ? Math.floor(d.getTime() / 1000) : null;
  }

  function historyEntries(data) {
    const d = Array.isArray(data) ? { git: data } : (data || {});
    const list = (v) => (Array.isArray(v) ? v : []);
    return { git: list(d.git), owui: list(d.owui), lr: list(d.lr) };
  }

  function matches(entry, needle) {
    return !needle || JSON.stringify(entry).toLowerCase().includes(needle);
  }

  function gitEntry(e) {
    return h('div', { className: 'history-entry' },
      h('div', { className: 'history-head mono' }, [e.hash, e.action, e.author].map(str).join(' · ')),
      h('div', { className: 'history-detail' }, present(e.message) ? str(e.message) : str(e.detail)));
  }

  function eventEntry(e) {
    return h('div', { className: 'history-entry' + (e.success ? '' : ' failed') },
      h('div', { className: 'history-head' }, str(e.action) + ' · ' + (e.success ? 'success' : 'failed')),
      h('div', { className: 'history-detail' }, present(e.detail) ? str(e.detail) : str(e.error_detail)));
  }

  function renderHistory(box, entries, needle) {
    const rows = new Map();
    const add = (column, entry, time, render) => {
      const key = secondKey(time);
      const k = key === null ? -1 : key;
      if (!rows.has(k)) rows.set(k, { time: time, git: [], owui: [], lr: [] });
      rows.get(k)[column].push(render(entry));
    };
    entries.git.filter((e) => matches(e, needle)).forEach((e) => add('git', e, e.date, gitEntry));
    entries.owui.filter((e) => matches(e, needle)).forEach((e) => add('owui', e, e.occurred_at, eventEntry));
    entries.lr.filter((e) => matches(e, needle)).forEach((e) => add('lr', e, e.occurred_at, eventEntry));
    if (!rows.size) {
      box.replaceChildren(h('div', { className: 'panel-empty' }, '暂无历史记录'));
      return;
    }
    const sorted = Array.from(rows.entries()).sort((a, b) => b[0] - a[0]);
    box.replaceChildren(h('div', { className: 'history-grid' },
      ['操作时间', 'GIT 记录', 'OWUI 记录', 'LR 记录'].map((t) => h('div', { className: 'history-th' }, t)),
      sorted.map(([, r]) => [
        h('div', { className: 'history-time' }, S.formatLocalTime(r.time)),
        h('div', { className: 'history-cell' }, r.git),
        h('div', { className: 'history-cell' }, r.owui),
        h('div', { className: 'history-cell' }, r.lr),
      ])));
  }

  function isoOrEmpty(localValue) {
    if (!localValue) return '';
    const d = new Date(localValue);
    return isNaN(d.getTime()) ? '' : d.toISOString();
  }

  function openHistoryModal(item) {
    const from = h('input', { type: 'datetime-local', className: 'history-from', step: 1 });
    const to = h('input', { type: 'datetime-local', className: 'history-to', step: 1 });
    const action = h('select', { className: 'history-action' }, ACTIONS.map(([v, l]) => h('option', { value: v }, l)));
    const search = h('input', { type: 'search', className: 'input search history-search', placeholder: '搜索记录详情' });
    const box = h('div', { className: 'history-box' }, h('div', { className: 'muted' }, '加载中…'));
    let entries = historyEntries(null);
    let seq = 0;
    const needle = () => search.value.trim().toLowerCase();
    async function load() {
      const mine = ++seq;
      const params = new URLSearchParams();
      if (isoOrEmpty(from.value)) params.set('from', isoOrEmpty(from.value));
      if (isoOrEmpty(to.value)) params.set('to', isoOrEmpty(to.value));
      if (action.value) params.set('action', action.value);
      const qs = params.toString();
      let data;
      try {
        data = await S.request('GET', '/sync-map/' + encodeURIComponent(str(item.id)) + '/history' + (qs ? '?' + qs : ''));
      } catch (err) {
        if (mine === seq) box.replaceChildren(h('div', { className: 'panel-error' }, '加载失败：' + S.errorText(err)));
        return;
      }
      if (mine !== seq) return;
      entries = historyEntries(data);
      renderHistory(box, entries, needle());
    }
    search.addEventListener('input', () => renderHistory(box, entries, needle()));
    const body = h('div', { className: 'history-modal' },
      h('div', { className: 'history-path mono' }, str(item.rel_path)),
      h('div', { className: 'history-filters' }, from, to, action, search,
        h('button', { type: 'button', className: 'btn primary', onclick: load }, '筛选')),
      box);
    S.showModal('操作历史', body, null, { xwide: true });
    load();
  }

  // Entering the page forgets the folders closed by hand; the shell has
  // already forgotten the open ones.
  function enterSyncMap() {
    view.closed.clear();
    loadSyncMap();
  }

  window.APP.registerPage('syncmap', enterSyncMap, {
    expandAll: expandAll, collapseAll: collapseAll, scrollToLatest: scrollToLatest,
  });
})();
