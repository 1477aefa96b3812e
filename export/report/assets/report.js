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
  KvoraDraw.featuresTable($("features").tBodies[0], doc.features);
  document.body.setAttribute("data-drawn", "yes");
})();
