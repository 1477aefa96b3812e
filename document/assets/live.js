// The live page: the session document from /api/state, kept current by the event stream, drawn
// with KvoraDraw; the feature and attribute forms post commands with the session's token.
"use strict";
(function () {
  var doc = null, source = null, pending = false;
  var params = new URLSearchParams(location.hash.replace(/^#/, ""));
  var token = params.get("token") || "";

  function $(id) { return document.getElementById(id); }

  function say(text, isError) {
    var m = $("message");
    m.textContent = text;
    m.className = isError ? "error" : "";
  }

  function query(extra) {
    var q = new URLSearchParams(extra || {});
    if (token) q.set("token", token);
    var s = q.toString();
    return s ? "?" + s : "";
  }

  function fixed(v, n) { return v === null || v === undefined ? "\u2013" : Number(v).toFixed(n); }

  function statusRows(s) {
    var rows = [];
    rows.push(["UTC", s.utc || "\u2013"]);
    var age = s.fixAgeS === null || s.fixAgeS === undefined ? "" : " (" + fixed(s.fixAgeS, 1) + " s ago)";
    rows.push(["Fix", s.fix + age, s.fix === "fix" ? "fix-ok" : "fix-bad"]);
    if (s.lat !== null && s.lat !== undefined) {
      rows.push(["Position", fixed(s.lat, 6) + "\u00b0  " + fixed(s.lon, 6) + "\u00b0  h " + fixed(s.h, 2) + " m"]);
    } else if (s.x !== null && s.x !== undefined) {
      rows.push(["Position", "X " + s.x + "  Y " + s.y + "  Z " + s.z + " m"]);
    }
    if (s.utmN !== null && s.utmN !== undefined) {
      rows.push(["UTM", (s.zone || "") + "  " + fixed(s.utmE, 1) + " E  " + fixed(s.utmN, 1) + " N"]);
    }
    rows.push(["Datum", s.datum || "WGS 84"]);
    rows.push(["Satellites", (s.used === null ? "\u2013" : s.used) + " used / " +
               (s.inView === null ? "\u2013" : s.inView) + " in view"]);
    var modes = ["no report", "no fix", "2D", "3D"];
    rows.push(["Mode", modes[s.mode] || "\u2013"]);
    if (s.speed !== null && s.speed !== undefined) {
      rows.push(["Motion", fixed(s.speed, 2) + " m/s (" + fixed(s.speed * 3.6, 1) + " km/h)  course " +
                 (s.track === null ? "\u2013" : fixed(s.track, 1) + "\u00b0") +
                 (s.climb === null ? "" : "  climb " + fixed(s.climb, 2) + " m/s") +
                 "  (" + s.motionFrom + ")"]);
    } else {
      rows.push(["Motion", "\u2013"]);
    }
    var dop = s.hdop === null || s.hdop === undefined ? "\u2013"
      : "HDOP " + fixed(s.hdop, 1) + " (" + s.hdopFrom + ")";
    if (s.vdop !== null && s.vdop !== undefined) {
      dop += "  VDOP " + fixed(s.vdop, 1) + "  PDOP " + fixed(s.geometryPdop, 1) + " (satellite geometry)";
    }
    rows.push(["DOP", dop]);
    rows.push(["Receiver", s.receiver]);
    rows.push(["Recording", s.recording ? (s.file || "") + "  " + s.bytes + " bytes" : "off"]);
    rows.push(["Feature", s.feature ? "#" + s.feature.counter + " " + s.feature.name : "none"]);
    if (s.depth !== null && s.depth !== undefined) {
      rows.push(["Depth", (s.depthStale ? "STALE " : "") + fixed(s.depth, 2) + " m",
                 s.depthStale ? "fix-bad" : ""]);
    }
    if (s.depthAgeS !== null && s.depthAgeS !== undefined) {
      rows.push(["Sounded", fixed(s.depthAgeS, 1) + " s ago" + (s.depthStale ? " (stale)" : ""),
                 s.depthStale ? "fix-bad" : ""]);
    } else if (s.depthStale) {
      rows.push(["Sounded", "no depth yet", "fix-bad"]);
    }
    (s.alerts || []).forEach(function (a) { rows.unshift(["Alert", a, "fix-bad"]); });
    var body = $("status").tBodies[0];
    while (body.firstChild) body.removeChild(body.firstChild);
    rows.forEach(function (r) {
      var tr = document.createElement("tr");
      var th = document.createElement("th");
      th.textContent = r[0];
      var td = document.createElement("td");
      td.textContent = r[1];
      if (r[2]) td.className = r[2];
      td.id = "status-" + r[0].toLowerCase();
      tr.appendChild(th);
      tr.appendChild(td);
      body.appendChild(tr);
    });
  }

  // What changed since the last frame: only that is drawn again. Samples go onto the track and
  // the depth profile one by one; a new document (first load, thinned history) redraws them.
  var dirty = {}, fresh = [], trackView = null, depthView = null;
  var wholeFrom = 0;  // doc.samples from here on are every sample, not thinned ones

  function render() {
    pending = false;
    if (!doc) return;
    if (dirty.session) {
      $("receiver").textContent = (doc.session.simulated ? "SIMULATED " : "") + doc.session.receiver +
          (doc.session.echo ? " + echo sounder" : "") + (doc.session.simulated ? " (not a real receiver)" : "");
      $("depth-section").hidden = !doc.session.echo;
    }
    if (dirty.status) statusRows(doc.status);
    if (dirty.sky) {
      KvoraDraw.sky($("sky"), doc.sky);
      KvoraDraw.bars($("bars"), doc.sky);
    }
    var features = dirty.all || dirty.features || dirty.session ? doc.features.map(function (f) {
      return { name: f.name, e: f.e, n: f.n, open: f.open };
    }) : null;
    if (dirty.all || (dirty.session && !depthView !== !doc.session.echo)) {
      trackView = new KvoraDraw.TrackView($("track"), { stepped: true });
      trackView.draw(KvoraDraw.trackOf(doc.samples), features);
      depthView = null;
      if (doc.session.echo) {
        depthView = new KvoraDraw.SeriesView($("depth"), {
          label: "depth", unit: "m", downwards: true, colour: "#0a6b8a",
          thinnedUntil: doc.thinnedUntil, stepped: true });
        depthView.draw(KvoraDraw.column(doc.samples, 6));
      }
    } else {
      fresh.forEach(function (s) {
        if (s[1] !== null) trackView.add([s[0], s[1], s[2]]);
        if (depthView) depthView.add([s[0], s[6]]);
      });
      trackView.flush();
      if (depthView) depthView.flush();
      if (dirty.features) trackView.setFeatures(features);
    }
    if (dirty.features || dirty.all) KvoraDraw.featuresTable($("features").tBodies[0], doc.features);
    dirty = {};
    fresh = [];
    document.body.setAttribute("data-seq", doc.seq);
  }

  function schedule() {
    if (pending) return;
    pending = true;
    (window.requestAnimationFrame || setTimeout)(render);
  }

  function on(name, apply) {
    source.addEventListener(name, function (e) {
      if (!doc) return;
      apply(JSON.parse(e.data));
      dirty[name] = true;
      doc.seq = Number(e.lastEventId) || doc.seq;
      schedule();
    });
  }

  function connect() {
    if (source) source.close();
    fetch("/api/state" + query()).then(function (r) {
      if (!r.ok) throw new Error("the host answered " + r.status);
      return r.json();
    }).then(function (d) {
      doc = d;
      wholeFrom = 0;
      while (d.thinnedUntil !== null && wholeFrom < d.samples.length &&
             d.samples[wholeFrom][0] <= d.thinnedUntil) ++wholeFrom;
      dirty = { all: true, session: true, status: true, sky: true, features: true };
      fresh = [];
      schedule();
      source = new EventSource("/api/events" + query({ after: d.seq }));
      source.onopen = function () { $("conn").textContent = "live"; };
      source.onerror = function () { $("conn").textContent = "reconnecting"; };
      on("status", function (s) { doc.status = s; });
      on("sky", function (s) { doc.sky = s; });
      on("sample", function (s) { doc.samples.push(s); fresh.push(s); });
      on("features", function (f) { doc.features = f; });
      on("session", function (s) { doc.session = s; });
      // The host thinned its oldest whole samples: the same here, so that the page draws what a
      // fresh one does and keeps to the document's size.
      on("thinned", function (t) {
        doc.samples = doc.samples.slice(0, wholeFrom).concat(t.samples, doc.samples.slice(wholeFrom + t.replaces));
        wholeFrom += t.samples.length;
        doc.thinnedUntil = t.thinnedUntil;
        dirty.all = true;
      });
      source.addEventListener("reset", function () { connect(); });
      source.addEventListener("end", function () {
        $("conn").textContent = "session ended";
        source.close();
      });
    }).catch(function (e) {
      $("conn").textContent = "offline";
      say(String(e.message || e), true);
      setTimeout(connect, 2000);
    });
  }

  function post(path, body) {
    if (!token) {
      $("token-form").hidden = false;
      say("commands need the token the host printed with the address", true);
      return Promise.resolve(false);
    }
    return fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json", "Authorization": "Bearer " + token },
      body: JSON.stringify(body)
    }).then(function (r) {
      return r.json().catch(function () { return {}; }).then(function (j) {
        if (!r.ok) {
          say((j.error || "refused") + " (" + r.status + ")", true);
          if (r.status === 401 || r.status === 403) $("token-form").hidden = false;
          return false;
        }
        say(j.message || "done", false);
        return true;
      });
    }).catch(function (e) { say(String(e.message || e), true); return false; });
  }

  function startFeature() {
    var body = { name: $("feature-name").value };
    var h = $("feature-height").value.trim();
    if (h !== "") body.height = Number(h);
    return post("/api/feature/start", body);
  }
  function endFeature() { return post("/api/feature/end", {}); }
  function addAttribute() {
    return post("/api/attribute", { name: $("attribute-name").value, value: $("attribute-value").value });
  }

  $("start-form").addEventListener("submit", function (e) { e.preventDefault(); startFeature(); });
  $("end").addEventListener("click", function () { endFeature(); });
  $("attribute-form").addEventListener("submit", function (e) { e.preventDefault(); addAttribute(); });
  $("token-form").addEventListener("submit", function (e) {
    e.preventDefault();
    token = $("token").value.trim();
    $("token-form").hidden = true;
    say("token set", false);
  });

  connect();
})();
