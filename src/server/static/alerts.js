// The alerts page ("异常告警"): the unresolved alerts with retry, resolve and
// ignore, and the two bulk actions. Paths, alert texts and error texts come
// from outside and go in as text nodes. Runs on the browser's main thread only.
(function () {
  'use strict';

  const S = window.APP.shell;
  const h = S.h;
  const $ = (id) => document.getElementById(id);

  const DETAIL_CLAMP = 160;

  const page = { headerBuilt: false, loadSeq: 0 };

  function btn(label, cls, onclick) {
    return h('button', { type: 'button', className: 'btn ' + cls, onclick: onclick }, label);
  }

  function buildHeader() {
    if (page.headerBuilt) return;
    const actions = document.querySelector('#alertsPage .page-actions');
    if (!actions) return;
    actions.replaceChildren(
      btn('刷新', 'secondary', () => loadAlerts()),
      btn('忽略全部', 'secondary', () => ignoreAllAlerts()),
      btn('一键重试同步失败', 'primary', () => retryAllSyncFailureAlerts()));
    page.headerBuilt = true;
  }

  function alertTime(a) {
    return a.occurred_at || a.alert_at || a.created || a.updated || '';
  }

  function alertRow(a) {
    const id = String(a.id || '');
    const time = alertTime(a);
    const detail = a.error_detail === null || a.error_detail === undefined ? '' : String(a.error_detail);
    return h('tr', { dataset: { alertId: id } },
      h('td', { title: S.formatLocalTime(time), className: 'nowrap' }, S.formatLocalTimeShort(time)),
      h('td', null, S.badgeNode(a.severity || 'warning')),
      h('td', null, a.target_engine ? String(a.target_engine) : 'system'),
      h('td', { className: 'mono' }, String(a.rel_path || '')),
      h('td', { title: detail }, h('div', { className: 'clamp' }, S.truncateText(detail, DETAIL_CLAMP))),
      h('td', { className: 'actions' },
        btn('重试', 'secondary small', () => alertAction(
          () => S.request('POST', '/alerts/' + encodeURIComponent(id) + '/retry', { target: 'both' }), '已触发重试')),
        btn('解决', 'secondary small', () => alertAction(
          () => S.request('PUT', '/alerts/' + encodeURIComponent(id) + '/resolve'), '已标记解决')),
        btn('忽略', 'secondary small', () => alertAction(
          () => S.request('PUT', '/alerts/' + encodeURIComponent(id) + '/ignore'), '已忽略'))));
  }

  // alertAction runs one row action, toasts its outcome and reloads the list.
  async function alertAction(call, doneText) {
    try {
      await call();
    } catch (err) {
      S.toast(S.errorText(err) || '操作失败', 'error');
      return;
    }
    S.toast(doneText, 'success', S.TOAST_MS.brief);
    loadAlerts();
  }

  function renderAlerts(items) {
    const content = $('alertsContent');
    if (!items.length) {
      content.replaceChildren(h('div', { className: 'panel-empty' }, '暂无告警'));
      return;
    }
    content.replaceChildren(h('div', { className: 'card' }, h('div', { className: 'table-wrap' },
      h('table', { className: 'table', id: 'alertsTable' },
        h('thead', null, h('tr', null, ['时间', '级别', '目标', '路径', '详情', '操作'].map((t) => h('th', null, t)))),
        h('tbody', null, items.map(alertRow))))));
  }

  // loadAlerts reads the newest unresolved alerts and renders them; the
  // sidebar badge is refreshed after each load.
  async function loadAlerts() {
    buildHeader();
    const seq = ++page.loadSeq;
    let items;
    try {
      const data = await S.request('GET', '/alerts?page=1&perPage=100');
      items = Array.isArray(data && data.items) ? data.items : [];
    } catch (err) {
      if (seq === page.loadSeq) S.renderLoadError('alertsContent', err);
      return;
    }
    if (seq !== page.loadSeq) return;
    renderAlerts(items);
    window.APP.refreshAlertBadge();
  }

  function ignoreAllAlerts() {
    S.showModal('忽略全部告警', h('p', null, '将把当前所有未解决的异常告警标记为已忽略。是否继续？'), [
      { label: '取消', className: 'secondary' },
      {
        label: '确认忽略', className: 'danger', onClick: async () => {
          let data;
          try {
            data = await S.request('PUT', '/alerts/ignore-all');
          } catch (err) {
            S.toast(S.errorText(err) || '操作失败', 'error');
            return;
          }
          const ignored = Number(data && data.ignored) || 0;
          if (ignored > 0) S.toast('已忽略 ' + ignored + ' 条告警', 'success');
          else S.toast('当前没有未解决告警', 'info');
          loadAlerts();
        },
      },
    ]);
  }

  function retryAllSyncFailureAlerts() {
    S.showModal('一键重试同步失败',
      h('p', null, '将把所有未解决的 OWUI / LightRAG 文件同步失败告警标记为已解决，并重新入队同步。是否继续？'), [
        { label: '取消', className: 'secondary' },
        {
          label: '确认重试', className: 'primary', onClick: async () => {
            let data;
            try {
              data = await S.request('POST', '/alerts/retry-sync-failures');
            } catch (err) {
              S.toast(S.errorText(err) || '操作失败', 'error');
              return;
            }
            if ((Number(data && data.total) || 0) === 0) {
              S.toast('当前没有待处理的同步失败告警', 'info', S.TOAST_MS.long);
            } else {
              S.toast('已处理 ' + (Number(data.resolved) || 0) + ' 条告警，入队 ' + (Number(data.enqueued) || 0) +
                ' 个同步任务', 'success', S.TOAST_MS.long);
            }
            loadAlerts();
          },
        },
      ]);
  }

  window.APP.registerPage('alerts', loadAlerts);
  window.APP.registerAction('ignoreAllAlerts', ignoreAllAlerts);
  window.APP.registerAction('retryAllSyncFailureAlerts', retryAllSyncFailureAlerts);
})();
