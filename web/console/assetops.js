// The manual operations page ("知识资产维护") and its queue modal. The last
// result of each operation group lives in session storage and is painted
// again on every load. Outside text (paths, ids, messages) goes in as text
// nodes. Runs on the browser's main thread only.
(function () {
  'use strict';

  const S = window.APP.shell;
  const h = S.h;
  const $ = (id) => document.getElementById(id);

  const RESULT_IDS = {
    scan: 'opsScanResult', prune: 'opsPruneResult', git: 'opsGitResult', owui: 'opsOwuiResult', lr: 'opsLrResult',
  };
  const PROGRESS_IDS = {
    scan: 'opsScanProgress', prune: 'opsPruneProgress', git: 'opsGitProgress', owui: 'opsOwuiProgress', lr: 'opsLrProgress',
  };
  // The progress-board runs of each operation group.
  const GROUP_RUNS = {
    scan: ['library_scan'],
    prune: ['prune_non_md', 'prune_ignored'],
    owui: ['owui_full_reconcile', 'owui_diff_sync', 'owui_clear_all'],
  };
  const CLEAR_ALL_WORD = '同步目录';
  const MODULE_LABELS = { git: 'Git', owui: 'OWUI', lr: 'LR' };
  const QUEUE_REFRESH_MS = 5000;

  let headerBuilt = false;
  let loadSeq = 0;
  // Groups whose request is under way, and groups with an active run.
  const inFlight = new Set();
  let activeGroups = new Set();

  function present(v) { return v !== undefined && v !== null && v !== ''; }

  function resultArea(group) {
    return [
      h('div', { id: PROGRESS_IDS[group], className: 'progress-box', hidden: true }),
      h('div', { id: RESULT_IDS[group], className: 'op-result' }, '等待操作…'),
    ];
  }

  function groupOfRun(name) {
    return Object.keys(GROUP_RUNS).find((g) => GROUP_RUNS[g].indexOf(name) >= 0);
  }

  // renderProgress shows the active runs in their groups' cards and keeps the
  // groups' buttons disabled while a run or a request of the group goes on.
  function renderProgress(runs) {
    const byGroup = {};
    runs.forEach((r) => {
      const g = groupOfRun(r.name);
      if (g) (byGroup[g] = byGroup[g] || []).push(r);
    });
    activeGroups = new Set(Object.keys(byGroup));
    Object.keys(PROGRESS_IDS).forEach((g) => {
      const box = $(PROGRESS_IDS[g]);
      if (!box) return;
      const list = byGroup[g] || [];
      box.replaceChildren(...list.map(window.APP.progress.progressBar));
      box.hidden = list.length === 0;
    });
    paintButtons();
  }

  function paintButtons() {
    document.querySelectorAll('#assetopsContent [data-op-group]').forEach((b) => {
      const g = b.dataset.opGroup;
      b.disabled = inFlight.has(g) || activeGroups.has(g);
    });
  }

  const watch = window.APP.progress.createWatch({
    page: 'assetops',
    names: [].concat(...Object.values(GROUP_RUNS)),
    render: renderProgress,
    busy: () => inFlight.size > 0,
    onEnd: () => { if (S.currentPage() === 'assetops') loadAssetOps(); },
  });

  // paintResult shows the stored result of one group in its area.
  function paintResult(group) {
    const el = $(RESULT_IDS[group]);
    if (!el) return;
    const entry = S.loadOpsResults()[group];
    el.className = 'op-result';
    if (!entry) {
      el.textContent = '等待操作…';
      return;
    }
    el.classList.add(entry.pending ? 'pending' : (entry.ok ? 'done' : 'error'));
    el.textContent = entry.text;
  }

  function setResult(group, text, ok, pending) {
    S.saveOpsResult(group, text, ok, pending);
    paintResult(group);
  }

  function gitResultText(d) {
    const lines = [present(d && d.message) ? String(d.message) : '完成'];
    lines.push('提交: ' + (present(d && d.commit_hash) ? d.commit_hash : '-'));
    if (d && present(d.files_touched)) lines.push('影响文件: ' + d.files_touched);
    if (d && present(d.skipped) && Number(d.skipped) !== 0) lines.push('跳过/失败: ' + d.skipped);
    if (d && present(d.kb_sync_queued)) lines.push('已排队知识库同步: ' + d.kb_sync_queued);
    return lines.join('\n');
  }

  function pruneResultText(d) {
    const lines = [present(d && d.message) ? String(d.message) : '完成'];
    if (d && present(d.git_message)) lines.push('Git: ' + d.git_message);
    if (d && present(d.kb_message)) lines.push('知识库: ' + d.kb_message);
    if (d && Array.isArray(d.errors) && d.errors.length) {
      lines.push('告警:');
      d.errors.forEach((e) => lines.push(String(e)));
    }
    return lines.join('\n');
  }

  // runOperation sets the group pending, sends the request and records the
  // outcome; the key figures are read again afterwards.
  async function runOperation(op) {
    if (inFlight.has(op.group) || activeGroups.has(op.group)) return;
    setResult(op.group, op.pendingText, false, true);
    inFlight.add(op.group);
    paintButtons();
    if (GROUP_RUNS[op.group]) watch.kick(true);
    let data;
    try {
      data = await S.request('POST', op.path);
    } catch (err) {
      setResult(op.group, '失败: ' + (S.errorText(err) || '请求失败'), false, false);
      S.toast(op.failToast, 'error');
      return;
    } finally {
      // The request's end ends its run; a detached run shows up again at
      // the next poll.
      inFlight.delete(op.group);
      activeGroups.delete(op.group);
      paintButtons();
    }
    setResult(op.group, op.resultText(data), true, false);
    S.toast(op.successToast(data), 'success', S.TOAST_MS.brief);
    if (S.currentPage() === 'assetops') loadAssetOps();
  }

  const GIT_OP = {
    group: 'git', pendingText: '执行中…', resultText: gitResultText, failToast: 'Git 操作失败',
    successToast: (d) => (present(d && d.message) ? String(d.message) : 'Git 操作完成'),
  };

  function commitFull() { runOperation(Object.assign({ path: '/ops/git/commit-full' }, GIT_OP)); }
  function commitPending() { runOperation(Object.assign({ path: '/ops/git/commit-pending' }, GIT_OP)); }

  function pruneNonMd() {
    if (!window.confirm('将从 Git、OWUI、LightRAG 与账本中移除非 .md 资产，是否继续？')) {
      setResult('prune', '已取消', false, false);
      return;
    }
    runOperation({
      group: 'prune', path: '/ops/prune-non-md', pendingText: '执行中…（可能较久）', resultText: pruneResultText,
      successToast: () => '后缀整理完成', failToast: '后缀整理失败',
    });
  }

  function scanResultText(d) {
    const v = (k) => (d && present(d[k]) ? d[k] : 0);
    const lines = [present(d && d.message) ? String(d.message) : '完成'];
    lines.push('扫描文件: ' + v('scanned') + '（.md ' + v('md_files') + '，其它 ' + v('other_files') + '）');
    lines.push('总体积: ' + S.formatFileSize(v('total_bytes')));
    [['账本新增: ', 'ledger_created'], ['账本更新: ', 'ledger_updated'], ['哈希变化: ', 'hash_changed'],
      ['哈希未变: ', 'unchanged'], ['空文件跳过: ', 'empty_skipped'], ['规则过滤: ', 'filter_skipped'],
      ['账本孤儿(磁盘无): ', 'ledger_orphan']].forEach(([label, k]) => {
      if (d && present(d[k])) lines.push(label + d[k]);
    });
    if (Number(v('orphans_processed')) > 0) lines.push('已排队删除同步: ' + d.orphans_processed);
    if (Number(v('hash_errors')) > 0) lines.push('哈希失败: ' + d.hash_errors);
    if (d && Array.isArray(d.errors) && d.errors.length) {
      lines.push('告警:');
      d.errors.slice(0, 20).forEach((e) => lines.push(String(e)));
    }
    return lines.join('\n');
  }

  // engineResultText is the result of a reconcile or diff sync of either engine.
  function engineResultText(d) {
    const lines = [present(d && d.message) ? String(d.message) : '完成'];
    [['新增排队: ', 'queued_added'], ['修改排队: ', 'queued_modified'], ['删除排队: ', 'queued_deleted'],
      ['跳过: ', 'skipped']].forEach(([label, k]) => {
      if (d && present(d[k])) lines.push(label + d[k]);
    });
    return lines.join('\n');
  }

  function clearAllResultText(d) {
    const lines = [present(d && d.message) ? String(d.message) : '完成'];
    if (d && d.started) lines.push('状态: 后台任务已启动，正在立即执行 reset、残留清理和文件上传。');
    return lines.join('\n');
  }

  function libraryScan() {
    runOperation({
      group: 'scan', path: '/ops/library/scan', pendingText: '扫描中…（文件较多时可能较久）', resultText: scanResultText,
      successToast: () => '全库扫描完成', failToast: '全库扫描失败',
    });
  }

  function engineOp(group, path, doneToast, failToast) {
    runOperation({
      group: group, path: path, pendingText: '执行中…', resultText: engineResultText, failToast: failToast,
      successToast: (d) => (present(d && d.message) ? String(d.message) : doneToast),
    });
  }

  const owuiFull = () => engineOp('owui', '/ops/owui/commit-full', 'OWUI 操作完成', 'OWUI 操作失败');
  const owuiDiff = () => engineOp('owui', '/ops/owui/commit-diff', 'OWUI 操作完成', 'OWUI 操作失败');
  const lrFull = () => engineOp('lr', '/ops/lightrag/commit-full', 'LightRAG 操作完成', 'LightRAG 操作失败');
  const lrDiff = () => engineOp('lr', '/ops/lightrag/commit-diff', 'LightRAG 操作完成', 'LightRAG 操作失败');

  // confirmClearAll asks for the typed word before the directory sync runs.
  function confirmClearAll() {
    const input = h('input', { type: 'text', className: 'input', name: 'confirm_word', placeholder: CLEAR_ALL_WORD });
    const body = h('div', { className: 'confirm-body' },
      h('p', { className: 'warning-text' },
        '将按 Open WebUI「同步目录」语义重置目标知识库，清理底层残留文件，并把账本 OWUI 状态重置为待同步。磁盘 raw_docs 不会被删除。'),
      h('p', null, '请输入「' + CLEAR_ALL_WORD + '」以确认执行：'),
      input);
    S.showModal('OWUI 同步目录确认', body, [
      { label: '取消', className: 'secondary', onClick: () => setResult('owui', '已取消', false, false) },
      {
        label: '确认同步目录', className: 'danger', onClick: () => {
          if (input.value.trim() !== CLEAR_ALL_WORD) {
            S.toast('请输入“同步目录”四个字后再执行', 'warning');
            return false;
          }
          runOperation({
            group: 'owui', path: '/ops/owui/clear-all', pendingText: '同步目录执行中…（文件较多时可能较久）',
            resultText: clearAllResultText, failToast: 'OWUI 同步目录失败',
            successToast: (d) => (present(d && d.message) ? String(d.message) : 'OWUI 同步目录已启动'),
          });
          return undefined;
        },
      },
    ]);
    input.focus();
  }

  // ---- Held deletions: the red banner while the deletion guard holds some ----

  const HELD_WORDS = { restore: '恢复删除', release: '放行删除' };
  const HELD_SHOWN = 200;

  // confirmHeld asks for the typed word, then restores or releases paths
  // (all held deletions when paths is empty).
  function confirmHeld(kind, paths, total) {
    const word = HELD_WORDS[kind];
    const n = paths.length || total;
    const what = kind === 'restore'
      ? '将从 Git HEAD 把 ' + n + ' 个文件写回文档库（Syncthing 会同步回各成员），并登记为未变更。'
      : '将放行 ' + n + ' 个文件的删除：随后按常规提交 Git、推送并从知识库清理，无法撤销。';
    const input = h('input', { type: 'text', className: 'input', name: 'confirm_word', placeholder: word });
    const body = h('div', { className: 'confirm-body' },
      h('p', { className: 'warning-text' }, what),
      h('p', null, '请输入「' + word + '」以确认执行：'), input);
    S.showModal(kind === 'restore' ? '恢复被暂缓的删除' : '放行被暂缓的删除', body, [
      { label: '取消', className: 'secondary' },
      {
        label: kind === 'restore' ? '确认恢复' : '确认放行', className: 'danger', onClick: () => {
          if (input.value.trim() !== word) {
            S.toast('请输入“' + word + '”后再执行', 'warning');
            return false;
          }
          runHeld(kind, paths);
          return undefined;
        },
      },
    ]);
    input.focus();
  }

  async function runHeld(kind, paths) {
    try {
      const d = (await S.request('POST', '/ops/held-deletions/' + kind, { paths: paths })) || {};
      const done = count(kind === 'restore' ? d.restored : d.released);
      const failed = Array.isArray(d.failed) ? d.failed.length : 0;
      S.toast((kind === 'restore' ? '已恢复 ' : '已放行 ') + done + ' 个' + (failed ? '，' + failed + ' 个未处理' : ''),
        failed ? 'warning' : 'success');
    } catch (err) {
      S.toast((kind === 'restore' ? '恢复失败：' : '放行失败：') + S.errorText(err), 'error');
    }
    loadAssetOps();
  }

  function heldBanner(d) {
    const items = Array.isArray(d.items) ? d.items : [];
    const total = count(d.total) || items.length;
    const boxes = [];
    const rows = items.slice(0, HELD_SHOWN).map((it) => {
      const path = String(it.rel_path || '');
      const box = h('input', { type: 'checkbox', className: 'held-pick', value: path, 'aria-label': '选择 ' + path });
      boxes.push(box);
      return h('tr', null,
        h('td', { className: 'held-pick-cell' }, box),
        h('td', { 'data-label': '路径' }, h('code', { className: 'held-path' }, path)),
        h('td', { 'data-label': '登记时间' }, S.formatLocalTime(it.registered_at, true) || '-'),
        h('td', { 'data-label': '最后修改人' }, present(it.last_commit_by) ? String(it.last_commit_by) : '-'),
        h('td', { 'data-label': '设备' }, present(it.device) ? String(it.device).slice(0, 7) : '-'));
    });
    const picked = () => boxes.filter((b) => b.checked).map((b) => b.value);
    return h('div', { className: 'card held-banner', id: 'opsHeldBanner', role: 'alert' },
      h('div', { className: 'card-title' }, '删除保护：' + total + ' 个文件的删除已暂缓'),
      h('p', null, '短时间内登记了大量删除（可能是误删或卷未挂载），这些删除未提交 Git、未推送、未从知识库清理。请核对后恢复或放行；勾选文件只处理所选，不勾选则处理全部。'),
      h('div', { className: 'held-actions' },
        btn('恢复', 'primary', () => confirmHeld('restore', picked(), total)),
        btn('放行删除', 'danger', () => confirmHeld('release', picked(), total))),
      h('div', { className: 'held-list' },
        h('table', { className: 'table stack' },
          h('thead', null, h('tr', null, h('th', null, ''), h('th', null, '路径'), h('th', null, '登记时间'),
            h('th', null, '最后修改人'), h('th', null, '设备'))),
          h('tbody', null, rows))),
      total > HELD_SHOWN ? h('p', { className: 'muted small' }, '仅列出前 ' + HELD_SHOWN + ' 个，共 ' + total + ' 个') : null);
  }

  // loadHeldBanner puts the banner on top of the page while deletions are held.
  async function loadHeldBanner(seq) {
    let d;
    try {
      d = (await S.request('GET', '/ops/held-deletions')) || {};
    } catch (_) {
      return;
    }
    if (seq !== loadSeq) return;
    const old = $('opsHeldBanner');
    if (old) old.remove();
    if (count(d.total) <= 0) return;
    const content = $('assetopsContent');
    if (content) content.prepend(heldBanner(d));
  }

  function buildHeader() {
    if (headerBuilt) return;
    const actions = document.querySelector('#assetopsPage .page-actions');
    if (!actions) return;
    actions.replaceChildren(
      h('button', { type: 'button', className: 'btn secondary', onclick: () => loadAssetOps() }, '刷新状态'));
    headerBuilt = true;
  }

  function btn(label, cls, onclick, group) {
    return h('button', {
      type: 'button', className: 'btn ' + cls, onclick: onclick, dataset: group ? { opGroup: group } : undefined,
    }, label);
  }

  function statCard(label, value, tone) {
    return h('div', { className: 'stat-card' },
      h('div', { className: 'stat-label' }, label),
      h('div', { className: 'stat-value' + (tone ? ' ' + tone : '') }, String(value)));
  }

  function actionCard(title, text, button) {
    return h('div', { className: 'action-card' }, h('h4', null, title), h('p', null, text), button);
  }

  function cardHead(title, queueModule) {
    return h('div', { className: 'card-head' },
      h('div', { className: 'card-title' }, title),
      queueModule ? btn('查看排队列表', 'secondary small', () => openQueueModal(queueModule)) : null);
  }

  function count(v) { return Number(v) || 0; }

  function renderAssetOps(st) {
    const root = present(st.repo_path) ? String(st.repo_path) : '/data/raw_docs';
    const pendingGit = count(st.pending_git_count);
    const pendingOwui = count(st.pending_owui_count);
    const pendingLr = count(st.pending_lr_count);
    // The held banner stays through the re-render until loadHeldBanner swaps
    // it, so it never blinks out while deletions are still held.
    const held = $('opsHeldBanner');
    $('assetopsContent').replaceChildren(
      h('div', { className: 'card', id: 'opsPruneCard' },
        cardHead('后缀整理（仅 .md）'),
        h('p', { className: 'hint' }, '日常同步只处理 .md 文件；此前已纳入的其它后缀资产可在此一次性从 Git、OWUI、LightRAG 与账本中移除，磁盘上的文件本身保留不动。'),
        btn('执行全库后缀整理', 'danger', pruneNonMd, 'prune'),
        resultArea('prune')),
      h('div', { className: 'card', id: 'opsScanCard' },
        cardHead('全库文件扫描'),
        h('p', { className: 'hint' }, '读取库根目录 ', h('code', null, root),
          ' 下的全部文件，计算 SHA-256、大小与修改时间；只有 .md 文件会更新账本，内容与引擎已同步哈希不同的文件会被标记为待同步。'),
        btn('执行全库扫描', 'primary', libraryScan, 'scan'),
        resultArea('scan')),
      h('div', { className: 'stat-grid', id: 'opsFigures' },
        statCard('账本记录', count(st.ledger_total)),
        statCard('待提交 Git', pendingGit, pendingGit > 0 ? 'danger' : ''),
        statCard('待提交 OWUI', pendingOwui, pendingOwui > 0 ? 'warning' : ''),
        statCard('待提交 LR', pendingLr, pendingLr > 0 ? 'warning' : ''),
        statCard('仓库路径', st.repo_ready ? '就绪' : '未就绪')),
      h('div', { className: 'card', id: 'opsGitCard' },
        cardHead('手动 Git 提交', 'git'),
        h('p', { className: 'hint' }, '所有提交均使用主账号（配置项 ', h('code', null, 'RECORDBASE_ADMIN_EMAIL'), ' / ',
          h('code', null, 'GITEA_AUTHOR_EMAIL'), '，需在「团队设备」页登记）；首次使用请先执行一次全量提交。'),
        h('div', { className: 'action-grid' },
          actionCard('全量提交', '将库根目录下的全部文件纳入 Git，作为基线。', btn('执行全量提交', 'primary', commitFull, 'git')),
          actionCard('提交差异', '只提交账本中待提交或失败的条目（约 ' + pendingGit + ' 条）。',
            btn('提交未提交差异', 'secondary', commitPending, 'git'))),
        resultArea('git')),
      h('div', { className: 'card', id: 'opsOwuiCard' },
        cardHead('手动 OWUI 提交', 'owui'),
        h('p', { className: 'hint' }, 'Open WebUI API Key ', S.badgeNode(st.owui_key_configured ? '已配置' : '未配置'),
          '；如未配置，请在「系统配置」中设置 ', h('code', null, 'owui_api_key'), '。'),
        h('div', { className: 'action-grid' },
          actionCard('全量提交 OWUI', '全量对比账本与 Open WebUI 知识库，并排队提交。', btn('执行同步目录', 'primary', owuiFull, 'owui')),
          actionCard('提交 OWUI 差异', '只提交 OWUI 待同步的条目（约 ' + pendingOwui + ' 条）。',
            btn('提交 OWUI 差异', 'secondary', owuiDiff, 'owui')),
          actionCard('OWUI 同步目录', '重置目标知识库并重新上传全部文件。', btn('同步目录', 'danger', confirmClearAll, 'owui'))),
        resultArea('owui')),
      h('div', { className: 'card', id: 'opsLrCard' },
        cardHead('手动 LightRAG 提交', 'lr'),
        h('p', { className: 'hint' }, '白天只将 LightRAG 标记为待同步，由夜间批处理统一同步。',
          S.badgeNode(st.lr_configured ? 'API 已配置' : 'API 未配置'), ' 地址：',
          h('code', null, present(st.lightrag_api_url) ? String(st.lightrag_api_url) : '-'),
          '；服务未启用鉴权时 ', h('code', null, 'lightrag_api_key'), ' 保持为空即可。'),
        h('div', { className: 'action-grid' },
          actionCard('全量提交 LightRAG', '全量对比账本与 LightRAG 文档，并排队提交。',
            btn('执行全量对比并提交', 'primary', lrFull, 'lr')),
          actionCard('提交 LightRAG 差异', '只提交 LightRAG 待同步的条目（约 ' + pendingLr + ' 条）。',
            btn('提交 LightRAG 差异', 'secondary', lrDiff, 'lr'))),
        resultArea('lr')));
    if (held) $('assetopsContent').prepend(held);
    Object.keys(RESULT_IDS).forEach(paintResult);
    paintButtons();
  }

  // loadAssetOps reads the pipelines' state and renders the page.
  async function loadAssetOps() {
    buildHeader();
    const seq = ++loadSeq;
    let st;
    try {
      st = (await S.request('GET', '/ops/git/status')) || {};
    } catch (err) {
      if (seq === loadSeq) S.renderLoadError('assetopsContent', err);
      return;
    }
    if (seq !== loadSeq) return;
    // The banner stays in place until the new held list has been read.
    const banner = $('opsHeldBanner');
    renderAssetOps(st);
    if (banner && $('assetopsContent')) $('assetopsContent').prepend(banner);
    loadHeldBanner(seq);
    watch.kick(false);
  }

  // countdownText is the time left until dueAt in words.
  function countdownText(dueAt, nowMs) {
    const due = S.parseUtcTime(dueAt);
    if (!due) return '未计划';
    const left = Math.ceil((due.getTime() - (nowMs === undefined ? Date.now() : nowMs)) / 1000);
    if (left <= 0) return '到点待执行';
    if (left >= 3600) return Math.floor(left / 3600) + '小时' + Math.floor((left % 3600) / 60) + '分';
    if (left >= 60) return Math.floor(left / 60) + '分' + (left % 60) + '秒';
    return left + '秒';
  }

  // ageText is how long ago at was, from the UTC time the server sends
  // (shown in the browser's zone only when formatted, never shifted here).
  function ageText(at, nowMs) {
    const t = S.parseUtcTime(at);
    if (!t) return '';
    const secs = Math.floor(((nowMs === undefined ? Date.now() : nowMs) - t.getTime()) / 1000);
    if (secs < 60) return '刚刚排队';
    const mins = Math.floor(secs / 60);
    if (mins < 60) return '已排队 ' + mins + ' 分钟';
    const hours = Math.floor(mins / 60);
    if (hours < 24) return '已排队 ' + hours + ' 小时 ' + (mins % 60) + ' 分钟';
    return '已排队 ' + Math.floor(hours / 24) + ' 天';
  }

  function submittedCell(at) {
    return h('td', { 'data-label': '提交时间' }, h('div', null, S.formatLocalTime(at)),
      h('div', { className: 'queue-age' }, ageText(at)));
  }

  // A ledger entry waits for the module's next scheduled run; a live entry
  // for its own debounce window.
  function dueHint(item) {
    return String(item.id || '').indexOf(':ledger:') >= 0 ? '（下次定时任务）' : '';
  }

  function table(headers, rows) {
    return h('div', { className: 'table-wrap' }, h('table', { className: 'table stack' },
      h('thead', null, h('tr', null, headers.map((t) => h('th', null, t)))),
      h('tbody', null, rows)));
  }

  function overviewCard(module, all) {
    const items = (Array.isArray(all && all.items) ? all.items : []).filter((i) => i.module === module);
    const body = items.length
      ? table(['任务', '操作', '状态', '提交时间', '计划执行'], items.map((i) => h('tr', null,
        h('td', null, h('div', null, String(i.rel_path || '')), h('div', { className: 'muted small' }, String(i.id || ''))),
        h('td', { 'data-label': '操作' }, S.actionLabel(i.action)),
        h('td', { 'data-label': '状态' }, S.badgeNode(i.status)),
        submittedCell(i.submitted_at),
        h('td', { 'data-label': '计划执行' }, h('div', null, S.formatLocalTime(i.due_at)),
          h('div', { className: 'muted small' }, countdownText(i.due_at) + dueHint(i))))))
      : h('div', { className: 'panel-empty' }, '暂无待处理任务',
        h('div', { className: 'muted small' }, '最近刷新：' + S.formatLocalTime(all && all.refreshed_at)));
    return h('div', { className: 'card', id: 'queueOverview' },
      h('div', { className: 'card-title' }, '同步倒计时与统一排队'),
      body,
      h('div', { className: 'card-foot' }, '后端负责倒计时与执行，前端仅监控 · 每次刷新读取后端状态'));
  }

  function moduleList(module, list) {
    const items = Array.isArray(list && list.items) ? list.items : [];
    if (!items.length) {
      return h('div', { className: 'panel-empty', id: 'queueList' }, '暂无排队任务',
        h('div', { className: 'muted small' }, '最近刷新：' + S.formatLocalTime(list && list.refreshed_at)));
    }
    return h('div', { id: 'queueList' }, table(['任务ID', '提交时间', '状态', '提交人', '文件', '操作'],
      items.map((i) => h('tr', null,
        h('td', { 'data-label': '任务ID' }, h('code', null, String(i.id || ''))),
        submittedCell(i.submitted_at),
        h('td', { 'data-label': '状态' }, S.badgeNode(i.status), h('div', { className: 'muted small' }, S.actionLabel(i.action))),
        h('td', { 'data-label': '提交人' }, present(i.submitter) && i.submitter !== 'system' ? String(i.submitter) : '系统'),
        h('td', { title: String(i.rel_path || ''), 'data-label': '文件' }, String(i.rel_path || '')),
        h('td', null, btn('取消', 'danger small', () => cancelQueued(module, String(i.id || ''))))))));
  }

  async function cancelQueued(module, id) {
    if (!window.confirm('确定取消任务 ' + id + '？已进入执行阶段的任务不会被取消。')) return;
    try {
      await S.request('DELETE', '/ops/' + module + '/queue/' + encodeURIComponent(id));
    } catch (err) {
      S.toast(S.errorText(err) || '取消失败', 'error');
      return;
    }
    S.toast('任务已取消', 'success', S.TOAST_MS.brief);
    openQueueModal(module);
  }

  async function cancelAll(module, refresh) {
    let list;
    try {
      list = await S.request('GET', '/ops/' + module + '/queue');
    } catch (err) {
      S.toast(S.errorText(err) || '请求失败', 'error');
      return;
    }
    const items = Array.isArray(list && list.items) ? list.items : [];
    if (!items.length) {
      S.toast('当前没有可取消任务', 'info');
      return;
    }
    if (!window.confirm('确定取消列表中的全部 ' + items.length + ' 个任务？')) return;
    let ok = 0;
    for (const i of items) {
      try {
        await S.request('DELETE', '/ops/' + module + '/queue/' + encodeURIComponent(String(i.id || '')));
        ok++;
      } catch (_) { /* not cancellable: not counted */ }
    }
    S.toast('已取消 ' + ok + ' 个任务', ok === items.length ? 'success' : 'warning');
    refresh();
  }

  // openQueueModal shows the module's queue, refreshed every 5 s while open.
  function openQueueModal(module) {
    const overview = h('div', null);
    const note = h('p', { className: 'queue-note' });
    const listBox = h('div', null);
    let refreshing = false;
    const refresh = async () => {
      if (refreshing) return;
      refreshing = true;
      try {
        let all = null;
        let allError = null;
        try { all = await S.request('GET', '/ops/all/queue'); } catch (err) { allError = err; }
        let list = null;
        let listError = null;
        try { list = await S.request('GET', '/ops/' + module + '/queue'); } catch (err) { listError = err; }
        if (!body.isConnected) return;
        overview.replaceChildren(allError
          ? h('div', { className: 'card panel-error' }, '加载失败：' + S.errorText(allError))
          : overviewCard(module, all));
        note.textContent = list && list.note ? String(list.note) : '';
        listBox.replaceChildren(listError
          ? h('div', { className: 'card panel-error' }, '加载失败：' + S.errorText(listError))
          : moduleList(module, list));
      } finally {
        refreshing = false;
      }
    };
    const body = h('div', { className: 'queue-modal' },
      h('div', { className: 'queue-toolbar' },
        btn('立即刷新', 'secondary small', () => refresh()),
        btn('一键取消全部', 'danger small', () => cancelAll(module, refresh)),
        h('span', { className: 'muted small' }, '每 5 秒自动刷新')),
      overview, note, listBox);
    S.showModal((MODULE_LABELS[module] || module) + ' 排队列表', body, null, { xwide: true });
    refresh();
    S.setQueueTimer(setInterval(refresh, QUEUE_REFRESH_MS));
  }

  window.APP.registerPage('assetops', loadAssetOps);
  window.APP.openQueueModal = openQueueModal;
  window.APP.countdownText = countdownText;
  window.APP.queueAgeText = ageText;
})();
