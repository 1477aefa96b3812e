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

  // Scales that grow in steps (1, 1.5, 2, 3, 5, 7.5 times a power of ten), so that a drawing
  // fed one sample at a time is redrawn whole only when the data outgrow a step. Level k is a
  // whole number, so the same data always give the same scale.
  var LEVELS = [1, 1.5, 2, 3, 5, 7.5];
  function level(k) { return LEVELS[((k % 6) + 6) % 6] * Math.pow(10, Math.floor(k / 6)); }
  function levelOf(x) {
    var k = 6 * Math.floor(Math.log10(x));
    while (level(k) > x) --k;
    while (level(k) < x) ++k;
    return k;
  }

  function round2(v) { return Math.round(v * 100) / 100; }

  // A line drawn in pieces of at most PIECE points: a new point rewrites only the last piece.
  var PIECE = 128;
  function Line(parent, attrs) {
    this.parent = parent;
    this.attrs = attrs;
    this.piece = null;
    this.dirty = false;
  }
  Line.prototype.add = function (xy, broken) {
    var text = xy[0] + "," + xy[1];
    if (!this.piece || broken || this.piece.pts.length >= PIECE) {
      var carry = this.piece && !broken ? this.piece.pts[this.piece.pts.length - 1] : null;
      this.flush();
      this.piece = { el: el("polyline", this.attrs, this.parent), pts: carry ? [carry] : [] };
    }
    this.piece.pts.push(text);
    this.dirty = true;
  };
  Line.prototype.flush = function () {
    if (this.dirty) this.piece.el.setAttribute("points", this.piece.pts.join(" "));
    this.dirty = false;
  };

  // Boxes [x, y, width, height] kept in cells of CELL px, to find the ones near a box quickly.
  var CELL = 40;
  function Boxes() { this.cells = {}; }
  Boxes.prototype.each = function (b, visit) {
    for (var i = Math.floor(b[0] / CELL); i <= Math.floor((b[0] + b[2]) / CELL); ++i) {
      for (var j = Math.floor(b[1] / CELL); j <= Math.floor((b[1] + b[3]) / CELL); ++j) {
        if (visit(i + ":" + j) === false) return false;
      }
    }
    return true;
  };
  Boxes.prototype.add = function (b) {
    var cells = this.cells;
    this.each(b, function (key) { (cells[key] = cells[key] || []).push(b); });
  };
  Boxes.prototype.free = function (b) {
    var cells = this.cells;
    return this.each(b, function (key) {
      var list = cells[key] || [];
      for (var k = 0; k < list.length; ++k) {
        var o = list[k];
        // One pixel apart at least: labels that touch read as one.
        if (b[0] < o[0] + o[2] + 1 && o[0] < b[0] + b[2] + 1 &&
            b[1] < o[1] + o[3] + 1 && o[1] < b[1] + b[3] + 1) return false;
      }
    });
  };

  function boxOf(e) {
    var b = e.getBBox();
    return [b.x, b.y, b.width, b.height];
  }

  // Feature labels without overlap: each label goes to the first of eight places around its
  // point (right and above first) that stays inside the w x h plot and clear of the labels
  // placed before it and of `obstacles` (boxes); labels that fit nowhere are left out (the point
  // stays) and the plot says how many. items: [{x, y, name, parent}], in the order of
  // precedence. Returns the number left out.
  function placeLabels(svg, items, w, h, obstacles) {
    items = items.filter(function (it) { return it.name; });
    var texts = items.map(function (it) {
      return el("text", { x: 0, y: 0, class: "label" }, it.parent, it.name);
    });
    var note = items.length
      ? el("text", { x: w - 6, y: h - 6, "text-anchor": "end", class: "tick hidden-labels" }, svg,
           "+" + items.length + " labels not shown")
      : null;
    // Measured together: one layout for all of them.
    var sizes = texts.map(function (t, i) {
      var b = t.getBBox();
      // Not laid out (a hidden section): an estimate of the 11 px bold face.
      return b.width > 0 ? [b.width, b.height, -b.y] : [6.6 * items[i].name.length, 13, 10];
    });
    var noteBox = note ? boxOf(note) : null;
    function pass(reserve) {
      var boxes = new Boxes(), at = [], hidden = 0;
      obstacles.concat(reserve ? [reserve] : []).forEach(function (b) { boxes.add(b); });
      items.forEach(function (it, i) {
        var bw = sizes[i][0], bh = sizes[i][1], x = it.x, y = it.y;
        var places = [[x + 7, y - 3 - bh], [x + 8, y - bh / 2], [x + 7, y + 3],
                      [x - 7 - bw, y - 3 - bh], [x - 8 - bw, y - bh / 2], [x - 7 - bw, y + 3],
                      [x - bw / 2, y - 7 - bh], [x - bw / 2, y + 7]];
        at.push(null);
        for (var k = 0; k < places.length; ++k) {
          var b = [places[k][0], places[k][1], bw, bh];
          if (b[0] < 0 || b[1] < 0 || b[0] + bw > w || b[1] + bh > h || !boxes.free(b)) continue;
          boxes.add(b);
          at[i] = b;
          return;
        }
        ++hidden;
      });
      return { at: at, hidden: hidden };
    }
    var r = pass(null);
    if (r.hidden && noteBox) r = pass(noteBox);
    texts.forEach(function (t, i) {
      var b = r.at[i];
      if (!b) { t.parentNode.removeChild(t); return; }
      t.setAttribute("x", round2(b[0]));
      t.setAttribute("y", round2(b[1] + sizes[i][2]));
    });
    if (note && r.hidden) {
      note.textContent = "+" + r.hidden + " label" + (r.hidden === 1 ? "" : "s") + " not shown";
    } else if (note) {
      svg.removeChild(note);
    }
    svg.setAttribute("data-labels-hidden", r.hidden);
    return r.hidden;
  }

  // The track on the UTM plane, east and north in metres to one scale, features marked with
  // their names. Points [t, east, north] come one at a time (add) or all at once (draw). The
  // square shown can be a step of the scale ladder placed on a grid of an eighth of it, a function
  // of the data's extent alone, so it changes, and everything is drawn again, only when the data
  // leave it (opts.stepped; otherwise the data fill the plot). features: [{name, e, n, open}].
  function TrackView(svg, opts) {
    this.svg = svg;
    this.stepped = !!(opts && opts.stepped);
    this.w = 480;
    this.h = 360;
    this.pad = 34;
    this.points = [];
    this.features = [];
    this.bounds = null;
    this.view = null;
  }
  TrackView.prototype.extend = function (b, e, n) {
    if (!b) return { e0: e, e1: e, n0: n, n1: n };
    return { e0: Math.min(b.e0, e), e1: Math.max(b.e1, e), n0: Math.min(b.n0, n), n1: Math.max(b.n1, n) };
  };
  TrackView.prototype.viewOf = function (b) {
    if (!b) return null;
    var span = Math.max(b.e1 - b.e0, b.n1 - b.n0, 2);
    var ce = (b.e0 + b.e1) / 2, cn = (b.n0 + b.n1) / 2;
    if (!this.stepped) return { side: span, ec: ce, nc: cn };
    for (var k = levelOf(span); ; ++k) {
      var side = level(k), g = side / 8;
      var oe = Math.floor((ce - side / 2) / g) * g, on = Math.floor((cn - side / 2) / g) * g;
      if (oe <= b.e0 && on <= b.n0 && oe + side >= b.e1 && on + side >= b.n1) {
        return { side: side, ec: oe + side / 2, nc: on + side / 2 };
      }
    }
  };
  function sameView(a, b) {
    if (!a || !b) return a === b;
    for (var k in a) if (a[k] !== b[k]) return false;
    return true;
  }
  TrackView.prototype.at = function (e, n) {
    var v = this.view, scale = (this.h - 2 * this.pad) / v.side;
    return [round2(this.w / 2 + (e - v.ec) * scale), round2(this.h / 2 - (n - v.nc) * scale)];
  };
  TrackView.prototype.draw = function (points, features) {
    var self = this;
    this.points = (points || []).slice();
    this.features = (features || []).filter(function (f) { return f.e !== null && f.e !== undefined; });
    var b = null;
    this.points.forEach(function (p) { b = self.extend(b, p[1], p[2]); });
    this.features.forEach(function (f) { b = self.extend(b, f.e, f.n); });
    this.bounds = b;
    this.redraw();
  };
  TrackView.prototype.redraw = function () {
    var svg = this.svg, w = this.w, h = this.h, pad = this.pad, self = this;
    clear(svg, w, h);
    this.view = this.viewOf(this.bounds);
    this.line = null;
    this.here = null;
    svg.setAttribute("data-points", this.points.length);
    svg.setAttribute("data-features", this.features.length);
    if (!this.view) { note(svg, w, h, "no fix yet"); return; }
    var v = this.view, scale = (h - 2 * pad) / v.side;
    var step = niceStep(v.side, 4);
    for (var e = Math.ceil((v.ec - w / 2 / scale) / step) * step; e < v.ec + w / 2 / scale; e += step) {
      var x = this.at(e, v.nc)[0];
      el("line", { x1: x, y1: 0, x2: x, y2: h, class: "grid" }, svg);
    }
    for (var n = Math.ceil((v.nc - h / 2 / scale) / step) * step; n < v.nc + h / 2 / scale; n += step) {
      var y = this.at(v.ec, n)[1];
      el("line", { x1: 0, y1: y, x2: w, y2: y, class: "grid" }, svg);
    }
    this.line = new Line(el("g", { class: "track-line" }, svg), { class: "track" });
    this.points.forEach(function (p) { self.line.add(self.at(p[1], p[2])); });
    this.line.flush();
    this.markHere();
    this.layer = el("g", { class: "features" }, svg);
    // Scale bar.
    this.fixed = [
      el("line", { x1: pad, y1: h - 14, x2: pad + step * scale, y2: h - 14, class: "scale" }, svg),
      el("text", { x: pad, y: h - 20, class: "tick" }, svg, step + " m"),
      el("text", { x: w - 6, y: 14, "text-anchor": "end", class: "tick" }, svg, "N \u2191  grid " + step + " m")
    ];
    this.drawFeatures();
  };
  TrackView.prototype.markHere = function () {
    if (!this.points.length) return;
    var p = this.points[this.points.length - 1], q = this.at(p[1], p[2]);
    if (!this.here) {
      this.here = el("circle", { r: 5, class: "here" }, null);
      this.svg.insertBefore(this.here, this.line.parent.nextSibling);
    }
    this.here.setAttribute("cx", q[0]);
    this.here.setAttribute("cy", q[1]);
  };
  TrackView.prototype.drawFeatures = function () {
    if (!this.view) return;
    var layer = this.layer, self = this;
    while (layer.firstChild) layer.removeChild(layer.firstChild);
    var old = this.svg.querySelector("text.hidden-labels");
    if (old) this.svg.removeChild(old);
    var items = this.features.map(function (f) {
      var q = self.at(f.e, f.n);
      var g = el("g", { class: "feature" + (f.open ? " open" : "") }, layer);
      el("rect", { x: q[0] - 5, y: q[1] - 5, width: 10, height: 10, class: "feature" }, g);
      return { x: q[0], y: q[1], name: f.name, parent: g };
    });
    placeLabels(this.svg, items, this.w, this.h, this.fixed.map(boxOf));
  };
  // A new point: drawn onto the last piece of the line, or everything again when it leaves the
  // square shown. Call flush() once the points of a frame are in.
  TrackView.prototype.add = function (p) {
    this.points.push(p);
    this.bounds = this.extend(this.bounds, p[1], p[2]);
    if (!sameView(this.viewOf(this.bounds), this.view)) { this.stale = true; return; }
    if (this.stale) return;
    this.line.add(this.at(p[1], p[2]));
  };
  TrackView.prototype.flush = function () {
    if (this.stale) {
      this.stale = false;
      this.redraw();
      return;
    }
    if (!this.line) return;
    this.line.flush();
    this.markHere();
    this.svg.setAttribute("data-points", this.points.length);
  };
  TrackView.prototype.setFeatures = function (features) {
    var self = this;
    this.features = (features || []).filter(function (f) { return f.e !== null && f.e !== undefined; });
    var b = null;
    this.points.forEach(function (p) { b = self.extend(b, p[1], p[2]); });
    this.features.forEach(function (f) { b = self.extend(b, f.e, f.n); });
    this.bounds = b;
    if (this.stale || !sameView(this.viewOf(b), this.view)) {
      this.stale = false;
      this.redraw();
      return;
    }
    this.svg.setAttribute("data-features", this.features.length);
    this.drawFeatures();
  };

  function track(svg, points, features) {
    var view = new TrackView(svg);
    view.draw(points, features);
    return view;
  }

  // A value over time. rows: [[t, value], ...] (t in Unix seconds, UTC). opts.thinnedUntil:
  // rows up to that time are thinned, far apart, and break only where a row has no value.
  // opts.stepped: the scales grow in steps with room ahead (a live drawing, fed with add);
  // otherwise they fit the data.
  function SeriesView(svg, opts) {
    this.svg = svg;
    this.opts = opts || {};
    this.rows = [];
  }
  SeriesView.prototype.draw = function (rows) {
    this.rows = [];
    this.stats = null;
    this.view = null;
    var self = this;
    (rows || []).forEach(function (r) { self.note(r); });
    this.redraw();
  };
  function valued(r) { return r[1] !== null && r[1] !== undefined; }
  SeriesView.prototype.note = function (r) {
    this.rows.push(r);
    if (!valued(r)) return;
    var s = this.stats;
    if (!s) this.stats = { t0: r[0], t1: r[0], v0: r[1], v1: r[1], n: 1 };
    else {
      s.t1 = r[0];
      s.v0 = Math.min(s.v0, r[1]);
      s.v1 = Math.max(s.v1, r[1]);
      ++s.n;
    }
  };
  SeriesView.prototype.viewOf = function (s) {
    if (!s) return null;
    var o = this.opts, t1, v0, v1;
    if (o.stepped) {
      t1 = s.t0 + level(levelOf(Math.max(s.t1 - s.t0, 10)));
      var vstep = niceStep(s.v1 - s.v0 || 1, 4);
      v0 = o.fromZero ? 0 : Math.floor(s.v0 / vstep) * vstep;
      v1 = Math.ceil(s.v1 / vstep) * vstep;
      if (v1 <= v0) v1 = v0 + vstep;
    } else {
      t1 = s.t1 <= s.t0 ? s.t0 + 1 : s.t1;
      v0 = o.fromZero ? 0 : s.v0;
      v1 = s.v1;
      if (v1 <= v0) v1 = v0 + 1;
    }
    return { t0: s.t0, t1: t1, v0: v0, v1: v1 };
  };
  SeriesView.prototype.redraw = function () {
    var svg = this.svg, o = this.opts, self = this;
    var w = 480, h = 170, left = 44, right = 26, top = 16, bottom = 140;
    this.box = { w: w, left: left, right: right, top: top, bottom: bottom };
    clear(svg, w, h);
    this.view = this.viewOf(this.stats);
    this.line = null;
    svg.setAttribute("data-samples", this.stats ? this.stats.n : 0);
    el("text", { x: left, y: 11, class: "tick" }, svg, (o.label || "") + (o.unit ? " (" + o.unit + ")" : ""));
    if (!this.view) { note(svg, w, h, "no data yet"); return; }
    var v = this.view;
    var vstep = niceStep(v.v1 - v.v0, 4);
    for (var val = Math.ceil(v.v0 / vstep) * vstep; val <= v.v1 + 1e-9; val += vstep) {
      var y = this.at(v.t0, val)[1];
      el("line", { x1: left, y1: y, x2: w - right, y2: y, class: "grid" }, svg);
      el("text", { x: left - 4, y: y + 4, "text-anchor": "end", class: "tick" }, svg, String(round2(val)));
    }
    // The clock names whole seconds: a finer step would name one second several times.
    var tstep = Math.max(1, niceStep(v.t1 - v.t0, 4));
    for (var t = Math.ceil(v.t0 / tstep) * tstep; t <= v.t1; t += tstep) {
      var x = this.at(t, v.v0)[0];
      el("line", { x1: x, y1: top, x2: x, y2: bottom, class: "grid" }, svg);
      el("text", { x: x, y: bottom + 14, "text-anchor": "middle", class: "tick" }, svg, utcClock(t));
    }
    this.line = new Line(svg, { class: "series", stroke: o.colour || "#1f6feb" });
    this.prev = null;
    this.breakNext = false;
    this.rows.forEach(function (r) { self.plot(r); });
    this.line.flush();
  };
  SeriesView.prototype.at = function (t, val) {
    var v = this.view, b = this.box;
    var x = b.left + (b.w - b.left - b.right) * (t - v.t0) / (v.t1 - v.t0);
    var f = (val - v.v0) / (v.v1 - v.v0);
    return [round2(x), round2(this.opts.downwards ? b.top + (b.bottom - b.top) * f  // deeper is lower
                                                  : b.bottom - (b.bottom - b.top) * f)];
  };
  // Gaps of more than `gapS` break the line; among thinned rows, a row without a value does.
  SeriesView.prototype.plot = function (r) {
    var gap = this.opts.gapS || 30, thinned = this.opts.thinnedUntil;
    var inThinned = thinned !== null && thinned !== undefined && r[0] <= thinned;
    if (!valued(r)) {
      if (inThinned && this.prev) this.breakNext = true;
      return;
    }
    var broken = this.breakNext || (this.prev && r[0] - this.prev[0] > gap && !inThinned);
    this.line.add(this.at(r[0], r[1]), !!broken);
    this.breakNext = false;
    this.prev = r;
  };
  SeriesView.prototype.add = function (r) {
    this.note(r);
    if (this.stale) return;
    if (!sameView(this.viewOf(this.stats), this.view)) { this.stale = true; return; }
    if (this.line) this.plot(r);
  };
  SeriesView.prototype.flush = function () {
    if (this.stale) {
      this.stale = false;
      this.redraw();
      return;
    }
    if (this.line) this.line.flush();
    this.svg.setAttribute("data-samples", this.stats ? this.stats.n : 0);
  };

  function series(svg, rows, opts) {
    var view = new SeriesView(svg, opts);
    view.draw(rows);
    return view;
  }

  // The features table: number, name, start and end (UTC), attributes.
  // more(f), when given: the cells a table has between a feature's end and its attributes.
  function featuresTable(tbody, features, more) {
    while (tbody.firstChild) tbody.removeChild(tbody.firstChild);
    (features || []).forEach(function (f) {
      var tr = document.createElement("tr");
      var attrs = (f.attributes || []).map(function (a) { return a[0] + " = " + a[1]; }).join("; ");
      [String(f.counter), f.name, f.start ? utcClock(f.start) : "",
       f.open ? "open" : (f.end ? utcClock(f.end) : "")].concat(more ? more(f) : [], [attrs])
        .forEach(function (v) {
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

  return { sky: sky, bars: bars, track: track, series: series, TrackView: TrackView,
           SeriesView: SeriesView, placeLabels: placeLabels, featuresTable: featuresTable,
           column: column, trackOf: trackOf, signalColour: signalColour, utcClock: utcClock };
})();
