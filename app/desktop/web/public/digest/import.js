// Calendar file adapter: runs in a background worker after the iCalendar
// parser ("/digest/ical.js", which defines the global ICAL), enforces the
// import limits, checks dates, identity and time zones, expands the
// occurrences inside the chosen range and registers itself as DigestICS.
(function (root) {
  "use strict";

  var MAX_BYTES = 1000000;
  var MAX_DEFINITIONS = 500;
  var MAX_STEPS = 10000;
  var MAX_OCCURRENCES = 1000;
  var DATE = /^(\d{4})-(\d{2})-(\d{2})$/;
  var DAY_MS = 86400000;

  function fail(message) {
    throw new Error(message);
  }

  function pad(n) {
    return (n < 10 ? "0" : "") + n;
  }

  function localDate(d) {
    return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate());
  }

  function localTime(d) {
    return pad(d.getHours()) + ":" + pad(d.getMinutes());
  }

  function realDate(y, m, d) {
    var t = new Date(Date.UTC(y, m - 1, d));
    return t.getUTCFullYear() === y && t.getUTCMonth() === m - 1 && t.getUTCDate() === d;
  }

  function dateNumber(text) {
    var m = DATE.exec(text);
    return m ? Date.UTC(+m[1], +m[2] - 1, +m[3]) : NaN;
  }

  function nextDay(text) {
    return new Date(dateNumber(text) + DAY_MS).toISOString().slice(0, 10);
  }

  function clip(text, limit) {
    return text.length > limit ? text.slice(0, limit) : text;
  }

  function textOf(component, name) {
    var value = component ? component.getFirstPropertyValue(name) : null;
    return value === null || value === undefined ? "" : String(value);
  }

  function utf8Length(text) {
    if (typeof TextEncoder !== "undefined") return new TextEncoder().encode(text).length;
    return unescape(encodeURIComponent(text)).length;
  }

  // Every DTSTART, DTEND, RECURRENCE-ID, RDATE and EXDATE value must be a
  // real date and time, and a named zone must be defined in the file.
  function checkDates(ICAL, component) {
    ["dtstart", "dtend", "recurrence-id", "rdate", "exdate"].forEach(function (name) {
      component.getAllProperties(name).forEach(function (property) {
        var tzid = property.getParameter("tzid");
        if (tzid && !ICAL.TimezoneService.has(tzid)) {
          fail("Timezone " + tzid + " has no VTIMEZONE definition. Export with timezone definitions or UTC dates.");
        }
        var raw = property.jCal.slice(3);
        raw.forEach(function (value) {
          (Array.isArray(value) ? value : [value]).forEach(function (text) {
            if (typeof text !== "string" || !/^\d{4}-/.test(text)) return;
            var m = /^(\d{4})-(\d{2})-(\d{2})(?:T(.*))?$/.exec(text);
            if (!m || !realDate(+m[1], +m[2], +m[3])) fail("Invalid calendar date.");
            if (m[4] !== undefined) {
              var t = /^(\d{2}):(\d{2}):(\d{2})(Z)?$/.exec(m[4]);
              if (!t || +t[1] > 23 || +t[2] > 59 || +t[3] > 59) fail("Invalid calendar time.");
            }
          });
        });
      });
    });
  }

  function dayOf(time) {
    return time.isDate ? time.toString().slice(0, 10) : localDate(time.toJSDate());
  }

  function instantOf(time) {
    if (time.isDate) return new Date(time.year, time.month - 1, time.day).toISOString();
    return time.toJSDate().toISOString();
  }

  function statusOf(component) {
    return textOf(component, "status").toUpperCase();
  }

  function isFatal(message) {
    return message.indexOf("limit") >= 0 || message.indexOf("1,000") >= 0;
  }

  function parse(ICAL, text, from, to) {
    if (typeof text !== "string" || text.length > MAX_BYTES || utf8Length(text) > MAX_BYTES) {
      fail("Use an ICS file smaller than 1 MB.");
    }
    var fromMs = dateNumber(from);
    var toMs = dateNumber(to);
    if (isNaN(fromMs) || isNaN(toMs) || toMs <= fromMs || (toMs - fromMs) / DAY_MS > 366) {
      fail("Choose an import range of up to one year.");
    }
    if (/^(https?|webcal):/i.test(text.trim())) {
      fail("This is a calendar link. Use Connect calendar → ICS link, or paste the downloaded ICS file contents here.");
    }
    var body = text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
    var root;
    try {
      root = new ICAL.Component(ICAL.parse(body));
    } catch (error) {
      fail("This is not valid ICS content. Paste the complete BEGIN:VCALENDAR … END:VCALENDAR text.");
    }
    if (root.name !== "vcalendar" || !/END:VCALENDAR\s*$/i.test(body)) fail("Paste a complete VCALENDAR file.");

    ICAL.TimezoneService.reset();
    root.getAllSubcomponents("vtimezone").forEach(function (zone) {
      var tzid = textOf(zone, "tzid");
      if (tzid) ICAL.TimezoneService.register(new ICAL.Timezone({ component: zone, tzid: tzid }), tzid);
    });

    var vevents = root.getAllSubcomponents("vevent");
    if (vevents.length === 0) fail("No calendar events were found.");
    if (vevents.length > MAX_DEFINITIONS) fail("This file has more than 500 event definitions. Export a smaller date range.");

    var exceptions = vevents.filter(function (e) { return e.hasProperty("recurrence-id"); });
    var masters = vevents.filter(function (e) { return !e.hasProperty("recurrence-id"); });
    var steps = 0;
    var events = [];
    var seen = Object.create(null);
    var warnings = [];
    var outOfRange = false;
    var masterUids = Object.create(null);

    masters.forEach(function (master) {
      var title = clip(textOf(master, "summary") || "Untitled event", 160);
      try {
        var uid = textOf(master, "uid");
        if (!uid || uid.length > 512) fail("A valid UID is required to prevent duplicate imports.");
        masterUids[uid] = true;
        var own = exceptions.filter(function (e) { return textOf(e, "uid") === uid; });
        checkDates(ICAL, master);
        own.forEach(function (e) { checkDates(ICAL, e); });
        var event = new ICAL.Event(master, { strictExceptions: true, exceptions: own });
        if (!master.hasProperty("dtstart") || !event.startDate) fail("Start date is missing.");
        if (statusOf(master) === "CANCELLED") {
          warnings.push(title + ": cancelled event skipped; existing imports are not automatically removed.");
          return;
        }
        var scanEnd = to;
        own.forEach(function (e) {
          var moved = new ICAL.Event(e);
          if (!moved.startDate || !moved.recurrenceId) return;
          var startDay = dayOf(moved.startDate);
          var recurrenceDay = dayOf(moved.recurrenceId);
          if (startDay >= from && startDay < to && recurrenceDay >= scanEnd) scanEnd = nextDay(recurrenceDay);
        });
        master.getAllProperties("rrule").forEach(function (property) {
          var freq = String((property.getFirstValue() || {}).freq || "").toUpperCase();
          if (["DAILY", "WEEKLY", "MONTHLY", "YEARLY"].indexOf(freq) < 0) fail("Use daily, weekly, monthly or yearly recurrence.");
        });

        var recurring = event.isRecurring();
        var iterator = recurring ? event.iterator() : null;
        var single = true;
        for (;;) {
          var at;
          if (recurring) {
            at = iterator.next();
            if (!at) break;
          } else {
            if (!single) break;
            single = false;
            at = event.startDate;
          }
          steps += 1;
          if (steps > MAX_STEPS) fail("Recurrence scan limit reached; choose a smaller export.");
          var details = recurring
            ? event.getOccurrenceDetails(at)
            : { startDate: event.startDate, endDate: event.endDate, item: event, recurrenceId: at };
          var start = details.startDate;
          if (recurring && dayOf(start) >= scanEnd && dayOf(details.recurrenceId) >= scanEnd) break;
          var item = details.item && details.item.component ? details.item.component : master;
          if (statusOf(item) === "CANCELLED") continue;
          var end = details.endDate || start;
          var allDay = !!start.isDate;
          var startAt = instantOf(start);
          var endAt = instantOf(end);
          if (endAt < startAt) fail("End precedes start.");
          var date = allDay ? start.toString().slice(0, 10) : localDate(new Date(startAt));
          var endDate = allDay ? end.toString().slice(0, 10) : localDate(new Date(endAt));
          var inRange = date < to && (allDay ? endDate > from : date >= from || endDate >= from);
          if (!inRange) {
            outOfRange = true;
            continue;
          }
          var id = "ics:" + encodeURIComponent(uid) + (recurring ? ":" + encodeURIComponent(details.recurrenceId.toString()) : "");
          if (seen[id]) continue;
          seen[id] = true;
          if (events.length >= MAX_OCCURRENCES) fail("More than 1,000 occurrences. Choose a shorter import range.");
          events.push({
            id: id,
            uid: uid,
            origin: "ics",
            title: clip(textOf(item, "summary") || textOf(master, "summary") || "Untitled event", 160),
            description: clip(textOf(item, "description") || textOf(master, "description"), 5000),
            location: clip(textOf(item, "location") || textOf(master, "location"), 500),
            allDay: allDay,
            date: date,
            endDate: endDate,
            time: allDay ? "" : localTime(new Date(startAt)),
            endTime: allDay ? "" : localTime(new Date(endAt)),
            endDateExclusive: allDay ? endDate : null,
            startAt: startAt,
            endAt: endAt,
            timezone: "local",
            sourceTimezone: start.zone && start.zone.tzid ? start.zone.tzid : "",
            sourceIds: [],
            revision: 1,
            cancelled: false,
            reminderAt: null,
            reminderMinutes: null,
            recurring: recurring,
          });
        }
      } catch (error) {
        var message = error && error.message ? error.message : String(error);
        if (isFatal(message)) throw error;
        warnings.push(title + ": " + message);
      }
    });

    exceptions.forEach(function (e) {
      if (!masterUids[textOf(e, "uid")]) warnings.push("A recurrence exception without its parent event was skipped.");
    });
    if (outOfRange) warnings.push("Occurrences outside the selected date range were not imported.");
    if (vevents.some(function (e) { return e.getAllSubcomponents("valarm").length > 0; })) {
      warnings.push("ICS alarms are not activated automatically. Set reminders after import.");
    }
    events.sort(function (a, b) { return a.startAt < b.startAt ? -1 : a.startAt > b.startAt ? 1 : 0; });
    return {
      events: events,
      warnings: warnings.filter(function (w, i) { return warnings.indexOf(w) === i; }),
      from: from,
      to: to,
    };
  }

  root.DigestICS = {
    parse: function (text, from, to) {
      return parse(root.ICAL, text, from, to);
    },
  };
})(typeof self !== "undefined" ? self : globalThis);
