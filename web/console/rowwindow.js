// RowWindow: a long table body that draws only the rows in view, plus a
// margin, inside its own scroll box; spacer rows stand in for the rest, so
// 10,000 rows cost what a few dozen do. Every row has the same height. The
// caller's rowHtml must escape what it inserts. Main thread only.
(function () {
  'use strict';

  const OVERSCAN = 25;

  // box: the scrolling element; tbody: the body inside it; opts: rowHeight
  // (px), columns, rowHtml(index) → the <tr> text of one row, emptyHtml.
  function RowWindow(box, tbody, opts) {
    this.box = box;
    this.tbody = tbody;
    this.opts = opts;
    this.count = 0;
    this.first = -1;
    this.last = -1;
    this.pending = false;
    box.addEventListener('scroll', () => this.schedule());
  }

  RowWindow.prototype.spacer = function (rows) {
    if (rows <= 0) return '';
    return '<tr class="row-spacer" aria-hidden="true"><td colspan="' + this.opts.columns +
      '" style="height:' + rows * this.opts.rowHeight + 'px"></td></tr>';
  };

  RowWindow.prototype.schedule = function () {
    if (this.pending) return;
    this.pending = true;
    requestAnimationFrame(() => {
      this.pending = false;
      this.paint(false);
    });
  };

  // paint draws the rows in view; force redraws an unchanged range too.
  RowWindow.prototype.paint = function (force) {
    if (!this.count) {
      this.first = this.last = -1;
      this.tbody.innerHTML = this.opts.emptyHtml || '';
      return;
    }
    const h = this.opts.rowHeight;
    const head = this.tbody.parentElement && this.tbody.parentElement.tHead;
    const top = Math.max(0, this.box.scrollTop - (head ? head.offsetHeight : 0));
    const height = this.box.clientHeight || window.innerHeight;
    const first = Math.max(0, Math.floor(top / h) - OVERSCAN);
    const last = Math.min(this.count, Math.ceil((top + height) / h) + OVERSCAN);
    if (!force && first === this.first && last === this.last) return;
    this.first = first;
    this.last = last;
    const out = [this.spacer(first)];
    for (let i = first; i < last; i++) out.push(this.opts.rowHtml(i));
    out.push(this.spacer(this.count - last));
    this.tbody.innerHTML = out.join('');
  };

  // setCount replaces the rows (their number) and draws them from the top
  // unless keepScroll.
  RowWindow.prototype.setCount = function (n, keepScroll) {
    this.count = n;
    if (!keepScroll) this.box.scrollTop = 0;
    this.paint(true);
  };

  // scrollToIndex brings row index to the middle of the box and draws it.
  RowWindow.prototype.scrollToIndex = function (index) {
    const head = this.tbody.parentElement && this.tbody.parentElement.tHead;
    const offset = head ? head.offsetHeight : 0;
    this.box.scrollTop = Math.max(0, index * this.opts.rowHeight + offset - (this.box.clientHeight - this.opts.rowHeight) / 2);
    this.paint(true);
  };

  window.APP.RowWindow = RowWindow;
})();
