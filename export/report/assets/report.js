// The survey report: the document embedded in the page, drawn with the live page's KvoraDraw.
"use strict";
(function () {
  var doc = JSON.parse(document.getElementById("report-data").textContent);
  function $(id) { return document.getElementById(id); }

  $("title").textContent = "Survey report: " + doc.title;
  $("subtitle").textContent = doc.subtitle || "";
  var body = $("summary").tBodies[0];
  doc.summary.forEach(function (row) {
    var tr = document.createElement("tr");
    var th = document.createElement("th");
    th.textContent = row[0];
    var td = document.createElement("td");
    td.textContent = row[1];
    td.style.whiteSpace = "pre-line";
    tr.appendChild(th);
    tr.appendChild(td);
    body.appendChild(tr);
  });

  var features = doc.features.map(function (f) { return { name: f.name, e: f.e, n: f.n, open: false }; });
  KvoraDraw.track($("track"), KvoraDraw.trackOf(doc.samples), features);
  KvoraDraw.sky($("sky"), doc.sky, doc.skyTrails);
  KvoraDraw.series($("snr"), KvoraDraw.column(doc.samples, 5),
                   { label: "mean C/N0", unit: "dB-Hz", colour: "#1a7f37", gapS: doc.gapS, thinnedUntil: doc.thinnedUntil });
  // A chart, or the sentence saying that the receiver does not report its quantity.
  function chart(id, rows, opts, absent) {
    if (absent) {
      var p = document.createElement("p");
      p.id = id + "-absent";
      p.textContent = absent;
      $(id).replaceWith(p);
      return;
    }
    KvoraDraw.series($(id), rows, opts);
  }
  var absent = doc.absent || {};
  chart("used", KvoraDraw.column(doc.samples, 4),
        { label: "satellites used", fromZero: true, colour: "#8250df", gapS: doc.gapS, thinnedUntil: doc.thinnedUntil }, absent.used);
  $("dop-title").textContent = doc.dopName;
  chart("dop", KvoraDraw.column(doc.samples, 3),
        { label: doc.dopName, fromZero: true, colour: "#bf3989", gapS: doc.gapS, thinnedUntil: doc.thinnedUntil }, absent.dop);
  if (doc.epe) {
    $("epe-section").hidden = false;
    KvoraDraw.series($("epe"), KvoraDraw.column(doc.samples, 7),
                     { label: "horizontal (EPH)", unit: "m", fromZero: true, colour: "#9a6700", gapS: doc.gapS, thinnedUntil: doc.thinnedUntil });
  }
  if (doc.depth.length) {
    $("depth-section").hidden = false;
    KvoraDraw.series($("depth"), doc.depth,
                     { label: "depth below the surface", unit: "m", downwards: true, colour: "#0a6b8a", gapS: doc.gapS,
                       thinnedUntil: doc.depthThinnedUntil });
  }
  // Each feature's fixes, their mean on the track's grid and their scatter about it.
  KvoraDraw.featuresTable($("features").tBodies[0], doc.features, function (f) {
    function num(v) { return v === null || v === undefined ? "" : v.toFixed(2); }
    return [f.fixes === undefined ? "" : String(f.fixes), num(f.meanE), num(f.meanN), num(f.sdM)];
  });
  if (doc.solutions && doc.solutions.length) {
    $("solutions-section").hidden = false;
    solutionTrack($("solutions"), doc.solutions, doc.solutionCounts);
  }
  if (doc.corrected && doc.corrected.length) {
    $("corrected-section").hidden = false;
    $("corrected-zone").textContent = doc.zone || "-";
    correctedTable($("corrected").tBodies[0], doc.corrected);
  }
  document.body.setAttribute("data-drawn", "yes");

  // Each post-processed fix as a dot in its class's colour, best drawn last, with a legend.
  // `totals`: the fixes of each class, when the dots are fewer (a long session, thinned).
  function solutionTrack(svg, rows, totals) {
    var NS = "http://www.w3.org/2000/svg", w = 480, h = 360, pad = 34;
    var colours = { fixed: "#1a7f37", float: "#d4a72c", dgps: "#0969da", autonomous: "#cf222e" };
    var order = ["autonomous", "dgps", "float", "fixed"];
    function el(name, attrs, text) {
      var e = document.createElementNS(NS, name);
      for (var k in attrs) e.setAttribute(k, attrs[k]);
      if (text !== undefined) e.textContent = text;
      svg.appendChild(e);
      return e;
    }
    svg.setAttribute("viewBox", "0 0 " + w + " " + h);
    var es = rows.map(function (r) { return r[0]; }), ns = rows.map(function (r) { return r[1]; });
    var e0 = Math.min.apply(null, es), e1 = Math.max.apply(null, es);
    var n0 = Math.min.apply(null, ns), n1 = Math.max.apply(null, ns);
    var span = Math.max(e1 - e0, n1 - n0, 2);
    var scale = Math.min((w - 2 * pad) / span, (h - 2 * pad) / span);
    var ec = (e0 + e1) / 2, nc = (n0 + n1) / 2;
    var counts = {};
    order.forEach(function (c) {
      rows.forEach(function (r) {
        if (r[2] !== c) return;
        counts[c] = (counts[c] || 0) + 1;
        el("circle", { cx: w / 2 + (r[0] - ec) * scale, cy: h / 2 - (r[1] - nc) * scale, r: 2,
                       fill: colours[c], "data-class": c });
      });
    });
    var y = 16;
    order.slice().reverse().forEach(function (c) {
      var n = totals ? totals[c] : counts[c];
      if (!n) return;
      el("circle", { cx: 12, cy: y - 4, r: 4, fill: colours[c] });
      el("text", { x: 22, y: y, class: "tick" }, c + " (" + n + ")");
      y += 16;
    });
    svg.setAttribute("data-points", rows.length);
  }

  function correctedTable(tbody, rows) {
    function num(v, d) { return v === null || v === undefined ? "" : v.toFixed(d); }
    rows.forEach(function (f) {
      var tr = document.createElement("tr");
      var sd = f.spreadM === undefined ? [num(f.sdE, 3), num(f.sdN, 3), num(f.sdU, 3)] : ["", "", ""];
      var where = f.spreadM === undefined ? [num(f.e, 3), num(f.n, 3), num(f.h, 3)]
                                          : ["a line or area over " + f.spreadM + " m", "", ""];
      var rest = [f.solution || "", f.epochs === undefined ? "" : String(f.epochs),
                  f.occupationS === undefined ? "" : f.occupationS.toFixed(0) + " s"];
      [String(f.counter), f.name].concat(where, sd, rest).forEach(function (v) {
        var td = document.createElement("td");
        td.textContent = v;
        tr.appendChild(td);
      });
      tbody.appendChild(tr);
    });
  }
})();
