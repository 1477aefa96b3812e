// The drawings of the live page and of the survey report: plain SVG built from a session
// document (see the README's JSON API). One script for both, so the two always look alike.
"use strict";
var KvoraDraw = (function () {
  var NS = "http://www.w3.org/2000/svg";

  function el(name, attrs, parent, text) {
    var e = document.createElementNS(NS, name);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    if (parent) parent.appendChild(e);
    return e;
  }

  function clear(svg, w, h) {
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    svg.setAttribute("viewBox", "0 0 " + w + " " + h);
    svg.setAttribute("preserveAspectRatio", "xMidYMid meet");
  }

  // Signal strength (dB-Hz) as a colour: red when weak, green when strong.
  function signalColour(dbHz) {
    if (dbHz === null || dbHz === undefined || dbHz <= 0) return "#9aa0a6";
    var f = Math.max(0, Math.min(1, (dbHz - 20) / 30));
    return "hsl(" + Math.round(f * 120) + ",75%,42%)";
  }

  function utcClock(t) {
    var d = new Date(t * 1000);
    function two(n) { return (n < 10 ? "0" : "") + n; }
    return two(d.getUTCHours()) + ":" + two(d.getUTCMinutes()) + ":" + two(d.getUTCSeconds());
  }

  function note(svg, w, h, text) {
    el("text", { x: w / 2, y: h / 2, "text-anchor": "middle", class: "empty" }, svg, text);
  }

  // Sky plot: azimuth clockwise from north, elevation 90 in the centre, 0 on the rim. `trails`
  // (optional) maps a satellite to the [azimuth, elevation] pairs it passed through.
  function sky(svg, sats, trails) {
    var w = 320, h = 320, cx = 160, cy = 160, r = 135;
    clear(svg, w, h);
    function at(az, elev) {
      var rr = r * (90 - Math.max(0, Math.min(90, elev))) / 90;
      var a = az * Math.PI / 180;
      return [cx + rr * Math.sin(a), cy - rr * Math.cos(a)];
    }
    [0, 30, 60].forEach(function (e) {
      el("circle", { cx: cx, cy: cy, r: r * (90 - e) / 90, class: "grid" }, svg);
      el("text", { x: cx + 3, y: cy - r * (90 - e) / 90 + 11, class: "tick" }, svg, e + "\u00b0");
    });
    el("line", { x1: cx - r, y1: cy, x2: cx + r, y2: cy, class: "grid" }, svg);
    el("line", { x1: cx, y1: cy - r, x2: cx, y2: cy + r, class: "grid" }, svg);
    [["N", 0], ["E", 90], ["S", 180], ["W", 270]].forEach(function (p) {
      var q = at(p[1], -8);
      el("text", { x: q[0], y: q[1] + 4, "text-anchor": "middle", class: "cardinal" }, svg, p[0]);
    });
    if (trails) {
      Object.keys(trails).forEach(function (id) {
        var pts = trails[id].map(function (p) { return at(p[0], p[1]).join(","); });
        if (pts.length > 1) el("polyline", { points: pts.join(" "), class: "trail" }, svg);
      });
    }
    var placed = (sats || []).filter(function (s) { return s.el !== null && s.el !== undefined; });
    placed.forEach(function (s) {
      var q = at(s.az, s.el);
      var g = el("g", { class: "sat" + (s.used ? " used" : ""), "data-id": s.id }, svg);
      el("circle", {
        cx: q[0], cy: q[1], r: 10, class: "sat",
        fill: s.used ? signalColour(s.snr) : "#fff", stroke: signalColour(s.snr)
      }, g);
      el("text", { x: q[0], y: q[1] + 4, "text-anchor": "middle", class: s.used ? "id on" : "id" },
         g, String(s.id));
      el("title", {}, g, "satellite " + s.id + ": azimuth " + s.az + "\u00b0, elevation " + s.el +
         "\u00b0" + (s.snr ? ", " + s.snr + " dB-Hz" : "") + (s.used ? ", used" : ""));
    });
    svg.setAttribute("data-satellites", placed.length);
    if (!placed.length) note(svg, w, h, "no satellite positions");
  }

  // Signal-strength bars, one per satellite, used ones filled.
  function bars(svg, sats) {
    var w = 480, h = 200, left = 30, bottom = 170, top = 10, maxDb = 55;
    clear(svg, w, h);
    [0, 20, 40].forEach(function (d) {
      var y = bottom - (bottom - top) * d / maxDb;
      el("line", { x1: left, y1: y, x2: w - 4, y2: y, class: "grid" }, svg);
      el("text", { x: left - 4, y: y + 4, "text-anchor": "end", class: "tick" }, svg, String(d));
    });
    var list = (sats || []).slice().sort(function (a, b) { return a.id - b.id; });
    if (!list.length) note(svg, w, h, "no satellites yet");
    var step = list.length ? Math.min(40, (w - left - 8) / list.length) : 0;
    list.forEach(function (s, i) {
      var v = Math.max(0, Math.min(maxDb, s.snr || 0));
      var bh = (bottom - top) * v / maxDb;
      var x = left + 4 + i * step;
      el("rect", {
        x: x, y: bottom - bh, width: step * 0.7, height: Math.max(bh, 1), class: "bar",
        fill: s.used ? signalColour(s.snr) : "none", stroke: signalColour(s.snr), "data-id": s.id
      }, svg);
      el("text", { x: x + step * 0.35, y: bottom + 14, "text-anchor": "middle", class: "tick" },
         svg, String(s.id));
      if (s.snr) {
        el("text", { x: x + step * 0.35, y: bottom - bh - 3, "text-anchor": "middle",
                     class: "tick" }, svg, String(s.snr));
      }
    });
    svg.setAttribute("data-bars", list.length);
  }

  function niceStep(span, count) {
    var raw = span / Math.max(1, count);
    var p = Math.pow(10, Math.floor(Math.log10(raw || 1)));
    var m = raw / p;
    return (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * p;
  }

  // The track on the UTM plane, east and north in metres to one scale, features marked with
  // their names. points: [[t, east, north], ...]; features: [{name, e, n, open}, ...].
  function track(svg, points, features) {
    var w = 480, h = 360, pad = 34;
    clear(svg, w, h);
    points = points || [];
    features = (features || []).filter(function (f) { return f.e !== null && f.e !== undefined; });
    svg.setAttribute("data-points", points.length);
    svg.setAttribute("data-features", features.length);
    if (!points.length && !features.length) { note(svg, w, h, "no fix yet"); return; }
    var es = points.map(function (p) { return p[1]; }).concat(features.map(function (f) { return f.e; }));
    var ns = points.map(function (p) { return p[2]; }).concat(features.map(function (f) { return f.n; }));
    var e0 = Math.min.apply(null, es), e1 = Math.max.apply(null, es);
    var n0 = Math.min.apply(null, ns), n1 = Math.max.apply(null, ns);
    var span = Math.max(e1 - e0, n1 - n0, 2);
    var scale = Math.min((w - 2 * pad) / span, (h - 2 * pad) / span);
    var ec = (e0 + e1) / 2, nc = (n0 + n1) / 2;
    function at(e, n) { return [w / 2 + (e - ec) * scale, h / 2 - (n - nc) * scale]; }
    var step = niceStep(span, 4);
    for (var e = Math.ceil((ec - w / 2 / scale) / step) * step; e < ec + w / 2 / scale; e += step) {
      var x = at(e, nc)[0];
      el("line", { x1: x, y1: 0, x2: x, y2: h, class: "grid" }, svg);
    }
    for (var n = Math.ceil((nc - h / 2 / scale) / step) * step; n < nc + h / 2 / scale; n += step) {
      var y = at(ec, n)[1];
      el("line", { x1: 0, y1: y, x2: w, y2: y, class: "grid" }, svg);
    }
    if (points.length) {
      el("polyline", {
        points: points.map(function (p) { return at(p[1], p[2]).join(","); }).join(" "),
        class: "track"
      }, svg);
      var last = at(points[points.length - 1][1], points[points.length - 1][2]);
      el("circle", { cx: last[0], cy: last[1], r: 5, class: "here" }, svg);
    }
    // Labels of features close together are stacked rather than drawn over each other.
    var placed = [];
    features.forEach(function (f) {
      var q = at(f.e, f.n);
      var g = el("g", { class: "feature" + (f.open ? " open" : "") }, svg);
      el("rect", { x: q[0] - 5, y: q[1] - 5, width: 10, height: 10, class: "feature" }, g);
      var ly = q[1] - 7;
      for (var i = 0; i < placed.length; ++i) {
        if (Math.abs(placed[i][0] - q[0]) < 70 && Math.abs(placed[i][1] - ly) < 12) {
          ly = placed[i][1] + 13;
          i = -1;
        }
      }
      placed.push([q[0], ly]);
      el("text", { x: q[0] + 8, y: ly, class: "label" }, g, f.name);
    });
    // Scale bar.
    el("line", { x1: pad, y1: h - 14, x2: pad + step * scale, y2: h - 14, class: "scale" }, svg);
    el("text", { x: pad, y: h - 20, class: "tick" }, svg, step + " m");
    el("text", { x: w - 6, y: 14, "text-anchor": "end", class: "tick" }, svg, "N \u2191  grid " + step + " m");
  }

  // A value over time. rows: [[t, value], ...] (t in Unix seconds, UTC). opts.thinnedUntil:
  // rows up to that time are thinned, far apart, and break only where a row has no value.
  function series(svg, rows, opts) {
    var w = 480, h = 170, left = 44, right = 26, top = 16, bottom = 140;
    opts = opts || {};
    clear(svg, w, h);
    var all = rows || [];
    function valued(r) { return r[1] !== null && r[1] !== undefined; }
    rows = all.filter(valued);
    svg.setAttribute("data-samples", rows.length);
    el("text", { x: left, y: 11, class: "tick" }, svg, (opts.label || "") + (opts.unit ? " (" + opts.unit + ")" : ""));
    if (!rows.length) { note(svg, w, h, "no data yet"); return; }
    var t0 = rows[0][0], t1 = rows[rows.length - 1][0];
    if (t1 <= t0) t1 = t0 + 1;
    var vs = rows.map(function (r) { return r[1]; });
    var v0 = opts.fromZero ? 0 : Math.min.apply(null, vs), v1 = Math.max.apply(null, vs);
    if (v1 <= v0) v1 = v0 + 1;
    var flip = !!opts.downwards;  // depth: deeper is lower on the page
    function at(t, v) {
      var x = left + (w - left - right) * (t - t0) / (t1 - t0);
      var f = (v - v0) / (v1 - v0);
      return [x, flip ? top + (bottom - top) * f : bottom - (bottom - top) * f];
    }
    var vstep = niceStep(v1 - v0, 4);
    for (var v = Math.ceil(v0 / vstep) * vstep; v <= v1 + 1e-9; v += vstep) {
      var y = at(t0, v)[1];
      el("line", { x1: left, y1: y, x2: w - right, y2: y, class: "grid" }, svg);
      el("text", { x: left - 4, y: y + 4, "text-anchor": "end", class: "tick" }, svg,
         String(Math.round(v * 100) / 100));
    }
    var tstep = niceStep(t1 - t0, 4);
    for (var t = Math.ceil(t0 / tstep) * tstep; t <= t1; t += tstep) {
      var x = at(t, v0)[0];
      el("line", { x1: x, y1: top, x2: x, y2: bottom, class: "grid" }, svg);
      el("text", { x: x, y: bottom + 14, "text-anchor": "middle", class: "tick" }, svg, utcClock(t));
    }
    // Gaps of more than `gapS` break the line; among thinned rows, a row without a value does.
    var gap = opts.gapS || 30, thinned = opts.thinnedUntil, parts = [[]], prev = null;
    all.forEach(function (r) {
      var part = parts[parts.length - 1];
      if (!valued(r)) {
        if (thinned != null && r[0] <= thinned && part.length) parts.push([]);
        return;
      }
      if (prev && r[0] - prev[0] > gap && !(thinned != null && r[0] <= thinned) && part.length) {
        parts.push([]);
      }
      parts[parts.length - 1].push(at(r[0], r[1]).join(","));
      prev = r;
    });
    parts.forEach(function (p) {
      el("polyline", { points: p.join(" "), class: "series", stroke: opts.colour || "#1f6feb" }, svg);
    });
  }

  // The features table: number, name, start and end (UTC), attributes.
  function featuresTable(tbody, features) {
    while (tbody.firstChild) tbody.removeChild(tbody.firstChild);
    (features || []).forEach(function (f) {
      var tr = document.createElement("tr");
      var attrs = (f.attributes || []).map(function (a) { return a[0] + " = " + a[1]; }).join("; ");
      [String(f.counter), f.name, f.start ? utcClock(f.start) : "",
       f.open ? "open" : (f.end ? utcClock(f.end) : ""), attrs].forEach(function (v) {
        var td = document.createElement("td");
        td.textContent = v;
        tr.appendChild(td);
      });
      tbody.appendChild(tr);
    });
  }

  // The samples of a session document as the rows the drawings take.
  function column(samples, i) {
    return (samples || []).map(function (s) { return [s[0], s[i]]; });
  }
  function trackOf(samples) {
    return (samples || []).filter(function (s) { return s[1] !== null; })
      .map(function (s) { return [s[0], s[1], s[2]]; });
  }

  return { sky: sky, bars: bars, track: track, series: series, featuresTable: featuresTable,
           column: column, trackOf: trackOf, signalColour: signalColour, utcClock: utcClock };
})();
