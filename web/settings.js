// The settings page: one document with a sidebar of eight sections, its own window top, light and
// dark themes, and every word from the STRINGS table. It reaches the program only through the
// bridge (window.__TOLVI__): app commands, event listening and the window commands; the program
// calls window.brovSettingsShow(section) and window.brovSettingsChanged().
//
// Text that comes from outside (the account, the service, device names, the user's words) only
// ever enters the page as text nodes: nothing here assigns markup.
//
// The rules are plain functions so that node can load this file (it then exports them and starts
// nothing); in a window the page starts itself.
(function (root, factory) {
  'use strict';
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else if (root && root.document) api.startPage(root);
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  // ---- texts ------------------------------------------------------------------------------------

  const plural = (n, one, many) => (n === 1 ? one : many);

  const STRINGS = {
    product: 'Tolvi',
    home: 'Home',
    homeLede: 'What your voice saved you this week.',
    gainWeek: 'Time you got back this week',
    gainNone: 'Your time back shows here after your first words.',
    gainWords: (n) => `${n} words spoken, not typed`,
    gainWorth: (v, r) => `Worth about ${v} of your time, at ${r} an hour.`,
    gainWorthAsk: 'Set what an hour is worth',
    gainWorthSet: 'Change the rate',
    gainWorthLabel: 'An hour of mine is worth',
    gainWorthDone: 'Done',
    gainBasisLine: (w) => `Typing at ${w} words a minute`,
    gainWpmLabel: 'I type about (words a minute)',
    gainAllLine: (v) => `${v} back in all`,
    like5: 'About a short walk.',
    like20: 'About a coffee break.',
    like45: 'About a lunch break.',
    like90: 'About a film.',
    like240: 'About half a working day.',
    like480: 'About a full working day.',
    likeDays: (n) => `About ${n} working days.`,
    stToday: 'Words today',
    stTodayNone: 'Hold your key and say something.',
    stSessions: (n) => (n === 1 ? '1 dictation' : `${n} dictations`),
    stStreak: 'Streak',
    stDay: (n) => plural(n, 'day', 'days'),
    stStreakStart: 'Dictate today to start one.',
    stStreakKeep: 'Dictate today to keep it going.',
    stStreakOn: 'Kept going today.',
    stWeek: 'This week',
    stWeekWords: (n) => `${n} words`,
    stWeekUp: (p) => `${p}% more than last week`,
    stWeekDown: (p) => `${p}% less than last week`,
    stWeekFirst: 'Your first week.',
    stMin: 'min',
    stHours: 'h',
    stBest: 'Best day',
    stBestToday: 'Today is your best day yet.',
    stBestNone: 'Your best day shows here.',
    stWords: 'words',
    stNext: 'Next milestone',
    stNextLeft: (n, goal) => `${n} words to ${goal}`,
    general: 'General',
    keys: 'Keys',
    dictation: 'Dictation',
    dictionary: 'Dictionary',
    history: 'History',
    appearance: 'Appearance',
    about: 'About',
    dictionaryLede: 'Names and terms you say often, spelled your way.',
    historyLede: 'Your recent dictations, kept on this computer.',
    cancelKey: 'Cancel',
    cancelKeyD: 'Stops listening. Nothing is typed.',
    tryIt: 'Try it',
    tryHold: (k) => `Click here, then hold ${k} and speak.`,
    tryTap: 'Click here, then tap Ctrl twice and speak.',
    add: 'Add',
    wordPh: 'A name or a term',
    wordRemove: (w) => `Remove ${w}`,
    wordHas: 'That one is already here.',
    wordsEmptyT: 'Nothing yet. Add the people, products and terms you say often.',
    histHead: (n) => (n <= 0 ? 'Dictations' : n === 1 ? '1 dictation' : `${n} dictations`),
    microphoneD: 'The microphone Tolvi listens to.',
    generalLede: 'Your account and how Tolvi starts.',
    keysLede: 'The keys you hold to dictate.',
    dictationLede: 'How Tolvi hears you and writes your words.',
    appearanceLede: 'How Tolvi looks and sounds.',
    aboutLede: 'Version, updates and links.',
    planFree: (n, when) => (when ? `${n} words every week. Starts again ${when}.` : `${n} words every week.`),
    planUsedUp: (when) => (when ? `You have used this week's words. They start again ${when}.`
      : 'You have used this week\'s words.'),
    planBrov: 'Unlimited',
    planOpen: 'No weekly limit on your account.',
    planPaid: 'Your words come back on the 1st of each month.',
    upgrade: 'Upgrade',
    manageBilling: 'Manage billing',
    updateCard: 'Update card',
    plansSoon: 'Plans open soon.',
    planPastDue: 'Your last payment failed. Update your card to keep your plan.',
    planEnding: (d) => `Your plan runs until ${d}.`,
    planRenews: (d) => `Words come back on the 1st of each month. Renews ${d}.`,
    opening: 'Opening\u2026',
    dismiss: 'Dismiss',
    usageOf: (n) => `of ${n} words`,
    usageOut: 'None left this week',
    usageWeek: 'words this week',
    usageOpen: 'Your words this week. Opens General.',
    usageSaved: (m) => (m == null ? 'Under a minute saved' : `About ${m} saved`),
    usageStart: 'Say your first words to start.',
    usageHow: 'Against typing the same words at 40 words a minute.',
    wMinimise: 'Minimise',
    wMaximise: 'Maximise',
    wRestore: 'Restore down',
    wClose: 'Close',
    autostart: 'Start at login',
    autostartD: 'Ready in the tray when you sign in to this computer.',
    autostartMac: 'Open at login',
    autostartMacD: 'Ready in the menu bar when you log in.',
    privacyFact: 'Private by design',
    privacyFactD: 'Your voice is not stored. Your history stays on this computer, encrypted.',
    holdKey: 'Dictation key',
    holdKeyD: 'Hold, speak, let go. Tap twice to stay on.',
    holdKeyDbl: 'Tap twice to talk, tap again to type.',
    change: 'Change',
    done: 'Close',
    recordOwn: 'Record your own',
    holdKeyLocked: 'Your organization set this key.',
    toggleKey: 'Start and stop',
    toggleKeyD: 'Press once to start, again to type.',
    recording: 'Press your keys\u2026',
    resetDefault: 'Reset to default',
    useThese: 'Use these',
    keySet: 'Set. Try them now.',
    undo: 'Undo',
    dblCtrl: 'Double-tap Ctrl',
    dblCtrlD: 'Tap twice to talk, tap again to type',
    powertoys: 'This desktop does not let apps notice keys held on their own, so the hold key has a '
      + 'letter added. You can also set a shortcut in your desktop\'s keyboard settings.',
    keyBack: 'Back to the usual keys.',
    keyCheckFail: 'Those keys could not be checked. Try again.',
    keyRecordFail: 'The keys could not be recorded. Try again.',
    keyTaken: 'Those keys could not be taken: another app is using them. Quit that app, or choose '
      + 'other keys.',
    pasteKey: 'Paste last dictation',
    pasteKeyD: 'Types your last dictation again.',
    language: 'Language',
    languageD: 'The language you speak. Automatic works it out.',
    polish: 'Polish my words',
    polishD: 'Punctuation, capitals and small fixes.',
    fillers: 'Remove filler words',
    fillersD: 'Leaves out um, uh and the like.',
    saved: 'Saved',
    cloudOff: 'Sign in to change this.',
    wFillers: 'Filler words',
    wVocab: 'Your names and terms',
    microphone: 'Microphone',
    micDefault: (m) => `System default (${m})`,
    micNone: 'No microphone found',
    historyKeep: 'Keep my dictations',
    historyKeepD: 'Kept on this computer, encrypted, so you can paste one again.',
    today: 'Today',
    yesterday: 'Yesterday',
    historyDays: 'Keep them for',
    historyDaysD: 'Older dictations are deleted.',
    days1: '1 day',
    days7: '7 days',
    days30: '30 days',
    histFind: 'Search your dictations',
    histMore: 'Show more',
    histNoMatch: 'Nothing matches.',
    histFound: (n) => (n === 1 ? '1 found' : `${n} found`),
    historyClear: 'Clear history',
    historyOffEmpty: 'Nothing is kept. Turn this on to paste a dictation again.',
    historyEmpty: 'Your dictations show here.',
    copy: 'Copy',
    copied: 'Copied',
    notCopied: 'That could not be copied. Try again.',
    more: 'More',
    del: 'Delete',
    deleted: 'Deleted',
    notDeleted: (why) => `That dictation was not deleted. ${why}`,
    ax: 'Accessibility',
    axD: 'Lets Tolvi type into other apps.',
    axGo: 'Open settings',
    theme: 'Theme',
    themeSystem: 'System',
    themeLight: 'Light',
    themeDark: 'Dark',
    sounds: 'Sounds',
    soundsD: 'A short sound when Tolvi starts and stops listening.',
    pillPlace: 'Where the pill shows',
    pillPlaceD: 'The pill shows while you dictate.',
    pillBottom: 'Bottom',
    pillTop: 'Top',
    volume: 'Volume',
    volumeD: (n) => `${n}%`,
    restPill: 'Show the pill when not in use',
    restPillD: 'A small pill waits at the edge of the screen.',
    wRestPill: 'The resting pill',
    preview: 'Show words as you speak',
    previewD: 'Your words appear on the screen as you say them.',
    waylandNote: 'On this desktop the words show beside the pill.',
    axOk: 'Allowed',
    axNo: 'Not allowed yet',
    wVolume: 'The volume',
    wPill: 'Where the pill shows',
    wPreview: 'Show words as you speak',
    motion: 'Reduce motion',
    motionD: 'Words fade in place, not fly.',
    motionSystem: 'System',
    motionOnly: 'On',
    motionOffOnly: 'Off',
    motionSysNow: (on) => `System: ${on ? 'on' : 'off'}`,
    wMotion: 'Reduce motion',
    updatesD: 'Up to date',
    updatesGo: 'Check for updates',
    updatesChecking: 'Checking for updates',
    linkSite: 'Website',
    linkPrivacy: 'Privacy',
    linkTerms: 'Terms',
    linkContact: 'Contact',
    version: (v) => `Version ${v}`,
    signedOut: 'Not signed in',
    signedOutD: 'Sign in to dictate. Your browser opens; come back here when it says you are done.',
    signIn: 'Sign in',
    signInWaiting: 'Waiting for your browser',
    signOut: 'Sign out',
    manage: 'Manage plan',
    plan: (p) => `${p} plan`,
    signedIn: 'Signed in',
    offSelf: 'Dictation is off. You turned it off in your account.',
    offOrg: 'Dictation is off. Your organization turned it off. Ask your admin.',
    acFail: 'Your account could not be loaded.',
    acFailWhy: 'Tolvi could not be reached, so your plan is not shown. Dictation still works once '
      + 'you are online.',
    retry: 'Try again',
    readFail: (why) => `Your settings could not be read. ${why} Close this window and open it again `
      + 'from the tray.',
    notSaved: (what, why) => `${what} was not saved. ${why} Try again.`,
    keysNotKept: (why) => `Those keys were not kept. ${why}`,
    autoNotChanged: (why) => `Start at login was not changed. ${why}`,
    updateFail: (why) => `Could not check for updates. ${why}`,
    openFail: (why) => `That could not be opened. ${why}`,
    stopped: 'Something on this computer stopped the change.',
    justNow: 'Just now',
    minAgo: (m) => `${m} min ago`,
    hAgo: (h) => `${h} h ago`,
    wMicrophone: 'The microphone',
    wLanguage: 'The language',
    wPolish: 'Polish',
    wSounds: 'Sounds',
    wHistory: 'Keeping your dictations',
  };

  // The text of `key`, called with `args` when the entry is a function; the key itself when the
  // table has no such entry.
  function t(key, ...args) {
    const entry = Object.prototype.hasOwnProperty.call(STRINGS, key) ? STRINGS[key] : undefined;
    if (typeof entry === 'function') return entry(...args);
    if (typeof entry === 'string') return entry;
    return String(key);
  }

  // The choices of the language list: the value kept in `language` and the label shown.
  const LANGUAGES = [
    ['', 'Automatic'], ['en', 'English'], ['en-GB', 'English (UK)'], ['es', 'Español'],
    ['fr', 'Français'], ['de', 'Deutsch'], ['it', 'Italiano'], ['pt', 'Português'],
    ['pt-BR', 'Português (Brasil)'], ['nl', 'Nederlands'], ['sv', 'Svenska'], ['pl', 'Polski'],
    ['tr', 'Türkçe'], ['ru', 'Русский'], ['uk', 'Українська'], ['ar', 'العربية'], ['he', 'עברית'],
    ['fa', 'فارسی'], ['hi', 'हिन्दी'], ['bn', 'বাংলা'], ['ur', 'اردو'], ['ta', 'தமிழ்'],
    ['te', 'తెలుగు'], ['id', 'Bahasa Indonesia'], ['ja', '日本語'], ['ko', '한국어'], ['zh', '中文'],
    ['sw', 'Kiswahili'],
  ];

  // The options of the language list for a saved value: every language, and the saved value on
  // its own at the end when the list does not have it (so the list never shows a choice the
  // program does not hold).
  function languageOptions(saved) {
    const options = LANGUAGES.map(([value, label]) => ({ value, label }));
    const value = typeof saved === 'string' ? saved : '';
    if (!options.some((o) => o.value === value)) options.push({ value, label: value });
    return { options, selected: value };
  }

  // The options of the microphone list: the system default first (named after the first device),
  // then every device; a saved device that is not plugged in now stays listed.
  function microphoneOptions(names, saved) {
    const list = Array.isArray(names) ? names.filter((n) => typeof n === 'string') : [];
    const options = [{ value: '', label: list.length ? t('micDefault', list[0]) : t('micNone') }];
    for (const name of list) options.push({ value: name, label: name });
    const value = typeof saved === 'string' ? saved : '';
    if (value && !list.includes(value)) options.push({ value, label: value });
    return { options, selected: value };
  }

  // ---- sections ---------------------------------------------------------------------------------

  const SECTIONS = ['home', 'general', 'keys', 'dictation', 'dictionary', 'history', 'appearance',
    'about'];

  // The section an address fragment names; "home" when it names none.
  function sectionFor(fragment) {
    let id = String(fragment == null ? '' : fragment);
    if (id.startsWith('#')) id = id.slice(1);
    try { id = decodeURIComponent(id); } catch (e) { /* kept as it is */ }
    return SECTIONS.includes(id) ? id : 'home';
  }

  // Where the arrow keys, Home and End move from index `at` among `count` items (wrapping); null
  // for any other key.
  function stepFor(key, at, count) {
    if (count <= 0) return null;
    switch (key) {
      case 'ArrowDown': case 'ArrowRight': return (at + 1) % count;
      case 'ArrowUp': case 'ArrowLeft': return (at - 1 + count) % count;
      case 'Home': return 0;
      case 'End': return count - 1;
      default: return null;
    }
  }

  // ---- failures ---------------------------------------------------------------------------------

  // A command's failure as one sentence for the page.
  function failureSentence(failure) {
    if (typeof failure !== 'string') return t('stopped');
    const text = failure.trim();
    if (text === '' || Array.from(text).length >= 300) return t('stopped');
    return /[.!?]$/.test(text) ? text : `${text}.`;
  }

  // ---- theme and motion -------------------------------------------------------------------------

  const THEMES = ['system', 'light', 'dark'];

  // The theme choice: the address's `theme` parameter, else the stored choice, else "system".
  function themeChoice(param, stored) {
    if (THEMES.includes(param)) return param;
    if (THEMES.includes(stored)) return stored;
    return 'system';
  }

  function themeIsDark(choice, systemDark) {
    return choice === 'dark' || (choice === 'system' && !!systemDark);
  }

  // The description under "Reduce motion".
  function motionLine(motion, systemReduced) {
    const choice = motion === 'on' || motion === 'off' ? motion : 'system';
    return choice === 'system' ? `${t('motionD')} ${t('motionSysNow', !!systemReduced)}.` : t('motionD');
  }

  // ---- settings ---------------------------------------------------------------------------------

  // What a missing setting counts as.
  const PREF_DEFAULTS = {
    microphone: null, language: null, polish: true, sounds: true, history: true, volume: 70,
    pillTop: false, preview: true, motion: 'system', historyDays: 7, restingPill: true,
  };

  function pref(prefs, name) {
    const value = prefs && Object.prototype.hasOwnProperty.call(prefs, name) ? prefs[name] : undefined;
    return value === undefined ? PREF_DEFAULTS[name] : value;
  }

  // The pill previews a saved change asks for, in order.
  function previewKinds(change, after) {
    const kinds = [];
    const has = (name) => Object.prototype.hasOwnProperty.call(change, name);
    if (has('pillTop')) kinds.push('position');
    if ((has('sounds') || has('volume')) && pref(after, 'sounds') !== false) kinds.push('sound');
    if (has('preview')) kinds.push('words');
    if (has('motion')) kinds.push('motion');
    return kinds;
  }

  // ---- number and day forms ---------------------------------------------------------------------

  // The locale the page writes numbers and days in: the system's when it is a language tag
  // ("C" is not), else the engine's default.
  function pageLocale(language) {
    try { return Intl.getCanonicalLocales(language)[0]; } catch (e) { return undefined; }
  }

  function numberFormat(locale, options) {
    try { return new Intl.NumberFormat(locale, options); } catch (e) { return new Intl.NumberFormat(undefined, options); }
  }

  // A count with the locale's digit grouping.
  function grouped(n, locale) {
    return numberFormat(locale).format(n);
  }

  // A count as the page writes it: grouped below `from` (100,000), else in the locale's compact
  // form with at most one decimal (128K, 1.2M).
  function countText(n, locale, from = 100000) {
    if (Math.abs(n) < from) return grouped(n, locale);
    return numberFormat(locale, { notation: 'compact' }).format(n);
  }

  // A moment (milliseconds since the epoch, or a date text) as a Date, or null.
  function toDate(value) {
    if (typeof value === 'number' && Number.isFinite(value)) return new Date(value);
    if (typeof value === 'string' && value.trim() !== '') {
      const d = new Date(value);
      return Number.isNaN(d.getTime()) ? null : d;
    }
    return null;
  }

  // A day in the locale's short form: weekday, day and month.
  function shortDay(value, locale) {
    const d = toDate(value);
    if (!d) return null;
    const options = { weekday: 'short', day: 'numeric', month: 'short' };
    try { return new Intl.DateTimeFormat(locale, options).format(d); } catch (e) {
      return new Intl.DateTimeFormat(undefined, options).format(d);
    }
  }

  // ---- the account card -------------------------------------------------------------------------

  const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);

  // What the card shows for an AccountView (all texts; the page puts them in as text).
  function accountCard(view, locale) {
    if (!view || view.signedIn !== true) return { signedIn: false };
    // 1. Without a limit the words are a plain count.
    let words = view.words && typeof view.words === 'object' ? view.words : null;
    let countOnly = null;
    if (view.limited === false && view.words != null) {
      countOnly = words && isNumber(words.used) ? words.used : 0;
      words = null;
    }
    // 2. A weekly limit.
    let limit = null;
    if (words && isNumber(words.limit) && words.limit !== 0) {
      const usedRaw = isNumber(words.used) ? words.used : 0;
      limit = {
        limit: words.limit,
        used: Math.min(usedRaw, words.limit),
        left: Math.max(0, words.limit - usedRaw),
        resetsAt: words.resetsAt,
      };
    }
    // 3.-4. Free, past due, buyable.
    const planText = typeof view.plan === 'string' ? view.plan : null;
    const hasPlanId = typeof view.planId === 'string';
    const free = countOnly === null
      && (view.planId === 'free' || (!hasPlanId && planText !== null && /free/i.test(planText)));
    const pastDue = view.status === 'past_due';
    const canBuy = view.plansOpen !== false;
    // 5. One action.
    let action = null;
    if (pastDue) action = { what: 'portal', label: t('updateCard'), primary: true };
    else if (free) action = canBuy ? { what: 'checkout', label: t('upgrade'), primary: true } : null;
    else if (view.managed === true) action = { what: 'portal', label: t('manageBilling'), primary: false };
    else action = { what: 'account', label: t('manage'), primary: false };
    // 6. The plan line.
    let line = null;
    const renews = isNumber(view.renewsAt) ? shortDay(view.renewsAt, locale) : null;
    if (pastDue) {
      line = { text: t('planPastDue'), alert: true };
    } else if (limit) {
      const when = shortDay(limit.resetsAt, locale);
      let text = limit.left > 0 ? t('planFree', grouped(limit.limit, locale), when) : t('planUsedUp', when);
      if (free && !canBuy) text += ` ${t('plansSoon')}`;
      line = { text, alert: false };
    } else if (countOnly !== null) {
      line = { text: t('planOpen'), alert: false };
    } else if (view.ending === true && renews) {
      line = { text: t('planEnding', renews), alert: false };
    } else if (renews) {
      line = { text: t('planRenews', renews), alert: false };
    } else if (planText !== null) {
      line = { text: t('planPaid'), alert: false };
    }
    // 7. Who, the chip and the off line.
    const email = typeof view.email === 'string' && view.email !== '' ? view.email : null;
    const first = Array.from(email || t('product'))[0] || '';
    let chip = null;
    if (countOnly !== null) chip = t('planBrov');
    else if (planText !== null) chip = t('plan', planText);
    let off = null;
    if (typeof view.off === 'string' && view.off !== '') off = view.off === 'self_off' ? t('offSelf') : t('offOrg');
    return {
      signedIn: true,
      avatar: first.toLocaleUpperCase(pageLocale(locale)),
      name: email || t('signedIn'),
      chip,
      action,
      line,
      meter: limit ? { used: limit.used, limit: limit.limit } : null,
      countOnly,
      off,
    };
  }

  // The announcement to show: the trimmed text, unless empty or dismissed before.
  function announcementToShow(view, dismissed) {
    const text = view && typeof view.announcement === 'string' ? view.announcement.trim() : '';
    if (text === '' || text === dismissed) return null;
    return text;
  }

  // The dictionary after adding `text`: { list } to save, or { note, bad } to show instead;
  // null when there is nothing to add.
  function addWord(list, text) {
    const word = String(text).trim();
    if (word === '') return null;
    const words = Array.isArray(list) ? list : [];
    const folded = word.toLowerCase();
    if (words.some((w) => typeof w === 'string' && w.toLowerCase() === folded)) {
      return { note: t('wordHas'), bad: true };
    }
    return { list: [...words, word] };
  }

  // ---- Home figures -----------------------------------------------------------------------------

  const SPEAKING_WPM = 150;
  const MILESTONES = [100, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000];

  // The typing speed kept in `tolvi.typingWpm`: 40 when absent, zero, negative or not a number.
  function typingSpeed(stored) {
    const n = stored == null || String(stored).trim() === '' ? NaN : Number(stored);
    return Number.isFinite(n) && n > 0 ? n : 40;
  }

  // The value of an hour kept in `tolvi.hourWorth`: 0 (not set) when absent or not a number.
  function hourWorth(stored) {
    const n = stored == null || String(stored).trim() === '' ? NaN : Number(stored);
    return Number.isFinite(n) && n > 0 ? Math.min(100000, n) : 0;
  }

  // What the two editors keep for a typed text.
  function speedInput(text) {
    const n = String(text).trim() === '' ? NaN : Number(text);
    return Number.isFinite(n) ? Math.min(150, Math.max(10, n)) : 40;
  }
  function worthInput(text) {
    const n = String(text).trim() === '' ? NaN : Number(text);
    return Number.isFinite(n) ? Math.min(100000, Math.max(0, n)) : 0;
  }

  // Minutes got back for a number of words spoken instead of typed at `wpm`.
  function minutesBack(words, wpm) {
    const w = Number(words) || 0;
    return Math.max(0, Math.round(w / wpm - w / SPEAKING_WPM));
  }

  // A span of minutes as number and unit pairs: [[1, 'h'], [12, 'min']].
  function spanParts(minutes) {
    const m = Math.max(0, Math.round(minutes));
    if (m < 60) return [[m, t('stMin')]];
    const parts = [[Math.floor(m / 60), t('stHours')]];
    if (m % 60 !== 0) parts.push([m % 60, t('stMin')]);
    return parts;
  }

  // US dollars without decimals in the locale's currency form.
  function money(value, locale) {
    try {
      return new Intl.NumberFormat(locale, { style: 'currency', currency: 'USD', minimumFractionDigits: 0,
        maximumFractionDigits: 0 }).format(value);
    } catch (e) {
      return `$${Math.round(value)}`;
    }
  }

  // Something that takes about as long as `minutes`; null below five minutes.
  function comparison(minutes) {
    if (minutes >= 960) return t('likeDays', Math.round(minutes / 480));
    for (const [from, key] of [[480, 'like480'], [240, 'like240'], [90, 'like90'], [45, 'like45'], [20, 'like20'],
      [5, 'like5']]) {
      if (minutes >= from) return t(key);
    }
    return null;
  }

  // A local date written year-month-day as a Date at its local midnight, or null.
  function dayDate(text) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(typeof text === 'string' ? text : '');
    return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : null;
  }

  function dateText(date, locale, options) {
    try { return new Intl.DateTimeFormat(locale, options).format(date); } catch (e) {
      return new Intl.DateTimeFormat(undefined, options).format(date);
    }
  }
  const LONG_DAY = { weekday: 'long', day: 'numeric', month: 'long' };

  // A statistics answer with every member the figures read (zeros, an empty week, no best day).
  function statsOrZero(stats) {
    const s = stats && typeof stats === 'object' ? stats : {};
    const num = (v) => (isNumber(v) ? v : 0);
    const week = Array.isArray(s.week) ? s.week.filter((d) => d && typeof d.day === 'string') : [];
    const best = s.bestDay && typeof s.bestDay === 'object' && isNumber(s.bestDay.words) && s.bestDay.words > 0
      ? s.bestDay : null;
    return { today: num(s.today), week, weekWords: num(s.weekWords), lastWeekWords: num(s.lastWeekWords),
      total: num(s.total), streak: num(s.streak), bestDay: best, sessionsToday: num(s.sessionsToday) };
  }

  // The six Home tiles as texts (the page puts them in as text).
  function homeTiles(stats, wpm, worth, locale) {
    const s = statsOrZero(stats);
    const tileCount = (n) => countText(n, locale, 1000000);
    // 1. Time back this week.
    const back = minutesBack(s.weekWords, wpm);
    const like = comparison(back);
    let line;
    if (s.weekWords <= 0) line = t('gainNone');
    else if (worth > 0) line = `${t('gainWorth', money((back / 60) * worth, locale), money(worth, locale))} ${like || ''}`.trim();
    else line = like ? `${t('gainWords', tileCount(s.weekWords))}. ${like}` : `${t('gainWords', tileCount(s.weekWords))}.`;
    const gain = { span: spanParts(back), line, basis: t('gainBasisLine', wpm),
      worthLink: t(worth > 0 ? 'gainWorthSet' : 'gainWorthAsk') };
    // 2. Streak.
    const streak = { n: tileCount(s.streak), unit: t('stDay', s.streak),
      line: s.streak === 0 ? t('stStreakStart') : s.today > 0 ? t('stStreakOn') : t('stStreakKeep') };
    // 3. The week's bars.
    const days = s.week.slice(-7);
    const top = Math.max(1, ...days.map((d) => (isNumber(d.words) ? d.words : 0)));
    const bars = days.map((d, i) => {
      const words = isNumber(d.words) ? d.words : 0;
      const date = dayDate(d.day);
      return { height: Math.max(5, Math.round((words / top) * 100)), today: i === days.length - 1,
        label: date ? dateText(date, locale, { weekday: 'narrow' }) : '',
        title: `${date ? dateText(date, locale, LONG_DAY) : d.day}: ${grouped(words, locale)}` };
    });
    let change;
    if (s.lastWeekWords === 0) change = t('stWeekFirst');
    else {
      const p = Math.round(((s.weekWords - s.lastWeekWords) / s.lastWeekWords) * 100);
      change = p >= 0 ? t('stWeekUp', p) : t('stWeekDown', Math.abs(p));
    }
    const week = { head: `${t('stWeek')} \u00b7 ${t('stWeekWords', tileCount(s.weekWords))}`, bars, line: change };
    // 4. Today.
    const today = { n: tileCount(s.today),
      line: s.today > 0 ? t('stSessions', s.sessionsToday) : t('stTodayNone') };
    // 5. Best day.
    const lastDay = days.length ? days[days.length - 1].day : null;
    let bestLine = t('stBestNone');
    if (s.bestDay) {
      const date = dayDate(s.bestDay.day);
      bestLine = s.bestDay.day === lastDay ? t('stBestToday') : date ? dateText(date, locale, LONG_DAY) : String(s.bestDay.day);
    }
    const best = { n: tileCount(s.bestDay ? s.bestDay.words : 0), unit: t('stWords'), line: bestLine };
    // 6. Next milestone.
    const goal = MILESTONES.find((m) => m > s.total) || MILESTONES[MILESTONES.length - 1];
    const prev = MILESTONES.filter((m) => m <= s.total).pop() || 0;
    const pct = Math.min(100, Math.max(0, Math.round(((s.total - prev) / Math.max(1, goal - prev)) * 100)));
    const all = minutesBack(s.total, wpm);
    const allText = all >= 60 ? `${Math.round(all / 6) / 10} ${t('stHours')}` : `${all} ${t('stMin')}`;
    const next = { n: tileCount(goal), unit: t('stWords'), pct,
      left: t('stNextLeft', tileCount(Math.max(0, goal - s.total)), tileCount(goal)), all: t('gainAllLine', allText) };
    return { gain, streak, week, today, best, next };
  }

  // The time-saved line of the usage meter (always against 40 words a minute).
  function savedLine(words) {
    if (!(words > 0)) return { text: t('usageStart'), bolt: false };
    const m = Math.round(words / 40 - words / SPEAKING_WPM);
    if (m < 1) return { text: t('usageSaved', null), bolt: true };
    if (m < 90) return { text: t('usageSaved', `${m} ${t('stMin')}`), bolt: true };
    return { text: t('usageSaved', `${Math.round(m / 6) / 10} ${t('stHours')}`), bolt: true };
  }

  // The sidebar's usage meter for an account card (accountCard) and the statistics; null when it
  // shows nothing.
  function usageMeter(card, stats, locale) {
    if (!card || !card.signedIn) return null;
    if (card.meter) {
      const { used, limit } = card.meter;
      const line = limit - used > 0 ? savedLine(used) : { text: t('usageOut'), bolt: false };
      return { count: used, number: countText(used, locale), exact: grouped(used, locale), of: t('usageOf', grouped(limit, locale)),
        pct: Math.min(100, Math.max(0, Math.round((used / limit) * 100))), line, title: used > 0 ? t('usageHow') : null };
    }
    if (card.countOnly !== null && card.countOnly !== undefined) {
      const count = Math.max(card.countOnly, statsOrZero(stats).weekWords);
      return { count, number: countText(count, locale), exact: grouped(count, locale), of: t('usageWeek'), pct: null,
        line: savedLine(count), title: count > 0 ? t('usageHow') : null };
    }
    return null;
  }

  // The count-up's progress for k from 0 to 1, easing out.
  const easeOut = (k) => 1 - (1 - Math.min(1, Math.max(0, k))) ** 3;

  // ---- History ----------------------------------------------------------------------------------

  const startOfDay = (ms) => { const d = new Date(ms); return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime(); };

  // The header of a kept dictation's day, seen at `now`.
  function dayHeader(at, now, locale) {
    const day = startOfDay(at);
    const today = startOfDay(now);
    if (day >= today) return t('today');
    const d = new Date(today);
    if (day === new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1).getTime()) return t('yesterday');
    return dateText(new Date(at), locale, { weekday: 'long', month: 'long', day: 'numeric' });
  }

  // A row's time: minutes or "1 h" ago within the last hour, else the time of day.
  function rowTime(at, now, locale) {
    const ago = now - at;
    if (ago < 3600000) {
      const m = Math.max(0, Math.round(ago / 60000));
      if (m === 0) return t('justNow');
      return m < 60 ? t('minAgo', m) : t('hAgo', 1);
    }
    return dateText(new Date(at), locale, { hour: 'numeric', minute: '2-digit' });
  }

  // The list as day headers and rows, newest first as given.
  function historyLines(items, now, locale) {
    const lines = [];
    let lastDay = null;
    for (const item of items) {
      const day = startOfDay(item.at);
      if (day !== lastDay) lines.push({ day: dayHeader(item.at, now, locale) });
      lastDay = day;
      lines.push({ item, time: rowTime(item.at, now, locale) });
    }
    return lines;
  }

  // The History head and whether the search box shows.
  function historyHead({ on, searching, rows, kept, waiting }) {
    if (on && searching) return { text: t('histFound', rows - waiting), search: true };
    const n = on ? Math.max(0, Math.max(isNumber(kept) ? kept : 0, rows) - waiting) : 0;
    return { text: t('histHead', n), search: on && n >= 6 };
  }

  // ---- Keys -------------------------------------------------------------------------------------

  const HOLD_ACTIONS = ['dictate', 'ask', 'draw'];
  const sameChord = (a, b) => typeof a === 'string' && typeof b === 'string'
    && a.replace(/\s+/g, '').toLowerCase() === b.replace(/\s+/g, '').toLowerCase();

  // The view's row of an action; for the dictation key the dictate row, else the first hold row.
  function keyRow(view, action) {
    const rows = view && Array.isArray(view.rows) ? view.rows.filter((r) => r && typeof r === 'object') : [];
    if (action === 'dictate') return rows.find((r) => r.action === 'dictate') || rows.find((r) => HOLD_ACTIONS.includes(r.action)) || null;
    return rows.find((r) => r.action === action) || null;
  }

  const capsList = (caps) => (Array.isArray(caps) ? caps.filter((c) => typeof c === 'string') : []);

  // The preset cards of an action: the current chord takes the place of the card at the stored
  // slot when it is not a preset.
  function keyCards(action, choices, view, slot) {
    const c = choices && typeof choices === 'object' ? choices : {};
    const list = action === 'dictate' ? c.hold : action === 'toggle' ? c.toggleChoices : c.pasteChoices;
    const row = keyRow(view, action);
    const current = row && typeof row.chord === 'string' ? row.chord : null;
    let presets = (Array.isArray(list) ? list : []).filter((p) => Array.isArray(p) && typeof p[0] === 'string')
      .map((p) => [p[0], capsList(p[1])]);
    if (presets.length === 0) presets = current ? [[current, capsList(row.caps)]] : [];
    else if (current && !presets.some((p) => sameChord(p[0], current))) {
      const s = Number.isInteger(Number(slot)) && Number(slot) >= 0 ? Number(slot) : 0;
      presets[Math.min(s, presets.length - 1)] = [current, capsList(row.caps)];
    }
    const locked = !!(row && row.locked);
    return presets.map(([chord, caps]) => ({
      chord, caps, checked: current !== null && sameChord(chord, current), disabled: locked,
      double: action === 'dictate' && chord === 'Ctrl',
    }));
  }

  // The `code` a key event is passed on with while recording.
  function pageKeyCode(key, code) {
    if (key === ' ' || code === 'Space') return 'Space';
    if (typeof key === 'string' && Array.from(key).length === 1) return key;
    return code || key;
  }

  // ---- the bridge -------------------------------------------------------------------------------

  // Which command object the page uses: the program's bridge; a built-in sample when the page was
  // opened outside the program (a browser); or, inside the program without its bridge, one that
  // fails every call (the page then says it could not read its settings).
  function bridgeKind(protocol, hasBridge) {
    if (hasBridge) return 'program';
    return protocol === 'tolvi:' ? 'missing' : 'sample';
  }

  const NO_BRIDGE = 'This window is not connected to Tolvi';

  function missingBridge() {
    const fail = () => Promise.reject(NO_BRIDGE);
    return {
      invoke: fail,
      listen: fail,
      window: { close: fail, minimize: fail, toggleMaximize: fail, isMaximized: fail, startDragging: fail },
    };
  }

  // Canned answers for the page opened in a browser. `params` is the address's query.
  function sampleData(params, now) {
    const get = (name) => (params && typeof params.get === 'function' ? params.get(name) : null);
    const kind = get('sample') || 'signed-in';
    const os = get('os') || 'linux';
    const day = 86400000;
    const account = (words) => ({
      signedIn: true, email: 'sam@example.com', plan: 'Free', words, off: null, limited: true,
      planId: 'free', status: 'active', renewsAt: null, ending: null, plansOpen: true,
      managed: null, announcement: null, offline: false,
    });
    const accounts = {
      'signed-in': account({ used: 1240, limit: 2000, period: 'week', resetsAt: now + 3 * day }),
      full: account({ used: 2000, limit: 2000, period: 'week', resetsAt: now + 3 * day }),
      'signed-out': {
        signedIn: false, email: null, plan: null, words: null, off: null, limited: null, planId: null,
        status: null, renewsAt: null, ending: null, plansOpen: null, managed: null,
        announcement: null, offline: false,
      },
    };
    const week = [];
    for (let i = 6; i >= 0; i--) {
      const d = new Date(now - i * day);
      const key = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
      week.push({ day: key, words: [320, 0, 540, 910, 260, 780, 430][6 - i] });
    }
    const texts = [
      'Remind me to send the slides before the meeting on Thursday.',
      'Thanks for the quick turnaround, this looks great.',
      'Can we move the call to half past three?',
      'The draft is in the shared folder, comments welcome.',
      'Pick up bread, coffee and a birthday card.',
      'Let us keep the first release small and ship it on time.',
      'I will be out on Friday afternoon.',
    ];
    const hold = [['Ctrl+Super', ['Ctrl', 'Super']], ['RightCtrl', ['Right Ctrl']], ['Ctrl', ['Ctrl']],
      ['Ctrl+Shift+Space', ['Ctrl', 'Shift', 'Space']]];
    return {
      kind,
      maximised: get('maxed') === '1',
      answers: {
        settings_state: {
          version: '1.0.5', os,
          prefs: Object.assign({}, PREF_DEFAULTS),
          microphones: ['default', 'USB microphone'],
          autostart: true, autostartNote: null, history: texts.length,
          site: 'https://example.com', accessibility: true,
        },
        settings_account: accounts[kind] || accounts['signed-in'],
        settings_words: {
          language: null, polish: true, removeFillers: false,
          vocabulary: ['Tolvi', 'Kubernetes', 'Saoirse'],
        },
        hotkeys_choices: {
          os, hold, toggle: ['Ctrl', 'Alt', 'Space'], pasteLast: ['Alt', 'Shift', 'V'],
          toggleChoices: [['Ctrl+Alt+Space', ['Ctrl', 'Alt', 'Space']]],
          pasteChoices: [['Alt+Shift+V', ['Alt', 'Shift', 'V']]],
        },
        hotkeys_view: {
          os,
          rows: [
            { action: 'dictate', caps: ['Ctrl', 'Super'], chord: 'Ctrl+Super', defaultCaps: ['Ctrl', 'Super'],
              source: 'default', locked: false, off: null },
            { action: 'toggle', caps: ['Ctrl', 'Alt', 'Space'], chord: 'Ctrl+Alt+Space',
              defaultCaps: ['Ctrl', 'Alt', 'Space'], source: 'default', locked: false, off: null },
            { action: 'pasteLast', caps: ['Alt', 'Shift', 'V'], chord: 'Alt+Shift+V',
              defaultCaps: ['Alt', 'Shift', 'V'], source: 'default', locked: false, off: null },
          ],
          pairs: os === 'linux',
        },
        hotkeys_clashes: [],
        history_page: {
          items: texts.map((text, i) => {
            const at = now - (i * 5 + 1) * 3600000;
            return { id: at, text, at, words: text.split(/\s+/).length };
          }),
          next: null,
        },
        stats_get: {
          today: week[6].words, week, weekWords: week.reduce((s, d) => s + d.words, 0),
          lastWeekWords: 2600, total: 18400, streak: 5, bestDay: week[3], activeDays: 41,
          sessionsToday: 6, firstUsedAt: now - 60 * day,
        },
      },
    };
  }

  // The command object for the page opened outside the program: answers after 30 ms.
  function sampleBridge(sample) {
    const later = (fn) => new Promise((resolve, reject) => setTimeout(() => {
      try { resolve(fn()); } catch (e) { reject(e); }
    }, 30));
    const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
    const invoke = (cmd, args) => {
      if (cmd === 'settings_account') {
        if (sample.kind === 'loading') return new Promise(() => {});
        if (sample.kind === 'error') return later(() => { throw `${t('product')} could not be reached`; });
      }
      if (cmd === 'settings_words_set') return later(() => copy(args && args.settings));
      if (cmd === 'settings_check_update') return later(() => 'You have the latest version.');
      return later(() => copy(sample.answers[cmd]));
    };
    const ok = () => later(() => null);
    return {
      invoke,
      listen: () => Promise.resolve(() => {}),
      window: {
        close: ok, minimize: ok, toggleMaximize: ok, startDragging: ok,
        isMaximized: () => later(() => sample.maximised),
      },
    };
  }

  // ---- the page ---------------------------------------------------------------------------------

  function startPage(win) {
    const doc = win.document;
    const $ = (id) => doc.getElementById(id);
    const root = doc.documentElement;
    const locale = pageLocale(win.navigator && win.navigator.language);
    const params = new URLSearchParams(win.location.search);
    const kind = bridgeKind(win.location.protocol, !!win.__TOLVI__);
    const T = kind === 'program' ? win.__TOLVI__
      : kind === 'sample' ? sampleBridge(sampleData(params, Date.now())) : missingBridge();
    const call = (cmd, args) => T.invoke(cmd, args);
    const media = (query) => (win.matchMedia ? win.matchMedia(query) : null);
    const darkQuery = media('(prefers-color-scheme: dark)');
    const motionQuery = media('(prefers-reduced-motion: reduce)');
    const storage = {
      get(key) { try { return win.localStorage.getItem(key); } catch (e) { return null; } },
      set(key, value) { try { win.localStorage.setItem(key, value); } catch (e) { /* not kept */ } },
    };

    // Makes an element; string children become text nodes.
    function el(tag, props, ...children) {
      const node = doc.createElement(tag);
      for (const [name, value] of Object.entries(props || {})) {
        if (value == null || value === false) continue;
        if (name === 'class') node.className = value;
        else if (name === 'text') node.textContent = value;
        else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
        else node.setAttribute(name, value === true ? '' : String(value));
      }
      for (const child of children) {
        if (child == null || child === false) continue;
        node.append(typeof child === 'string' ? doc.createTextNode(child) : child);
      }
      return node;
    }

    function icon(name) {
      const ns = 'http://www.w3.org/2000/svg';
      const svg = doc.createElementNS(ns, 'svg');
      svg.setAttribute('class', 'icon');
      svg.setAttribute('viewBox', '0 0 20 20');
      svg.setAttribute('aria-hidden', 'true');
      const use = doc.createElementNS(ns, 'use');
      use.setAttribute('href', `#i-${name}`);
      svg.append(use);
      return svg;
    }

    // ---- page state ----

    let state = null;
    let prefs = null;
    let saveTurn = 0;
    let savesUnanswered = 0;
    let choices = null;
    let view = null;
    let cloud = null;
    let stats = null;
    let loaded = false;
    let loadTurn = 0;
    const account = { readAt: 0, lastText: null, reread: false, firstDone: false, turn: 0 };
    let theme = themeChoice(params.get('theme'), storage.get('tolvi.theme'));
    let section = 'home';
    let shown = false;
    let maximised = false;

    // The Keys, Home and History sections join here, each an object of optional hooks called
    // with `ctx`: draw() after each load or change, loaded() after each successful load, focus()
    // when the window comes back to the front, usage(signedIn) with each account card,
    // keyRec(payload) and stats(payload) for the key and statistics events.
    const parts = [];
    const ctx = {
      t, el, icon, call, locale, failureSentence, storage, save, note, showSection,
      get state() { return state; }, get prefs() { return prefs; }, get choices() { return choices; },
      get view() { return view; }, set view(v) { view = v; }, get cloud() { return cloud; },
      get stats() { return stats; }, set stats(v) { stats = v; }, get loaded() { return loaded; },
      get account() { return account.view || null; },
    };
    const each = (hook, ...args) => {
      for (const part of parts) {
        if (typeof part[hook] !== 'function') continue;
        try { part[hook](ctx, ...args); } catch (e) { console.error(e); }
      }
    };

    // ---- the page note ----

    function note(text, bad) {
      const line = $('note');
      line.textContent = text || '';
      line.classList.toggle('bad', !!(text && bad));
    }
    const clearNote = () => note('');

    // A sign-out that did not finish: its note, and the account it was shown for. The note goes
    // once a later sign-out succeeds or another sign-in takes that account's place.
    let signOutFailure = null;
    function dropSignOutFailure() {
      if (signOutFailure && $('note').textContent === signOutFailure.text) clearNote();
      signOutFailure = null;
    }

    // ---- texts ----

    function fillTexts() {
      for (const node of doc.querySelectorAll('[data-t]')) node.textContent = t(node.dataset.t);
      for (const node of doc.querySelectorAll('[data-t-label]')) {
        const text = t(node.dataset.tLabel);
        node.setAttribute('aria-label', text);
        node.setAttribute('title', text);
      }
      for (const node of doc.querySelectorAll('[data-t-ph]')) node.setAttribute('placeholder', t(node.dataset.tPh));
    }

    // ---- theme ----

    function applyTheme() {
      const dark = themeIsDark(theme, darkQuery && darkQuery.matches);
      root.classList.toggle('dark', dark);
      drawRadios($('theme'), theme);
    }

    let themingTimer = 0;
    function pickTheme(choice) {
      if (!THEMES.includes(choice) || choice === theme) return;
      theme = choice;
      storage.set('tolvi.theme', choice);
      root.classList.add('theming');
      win.clearTimeout(themingTimer);
      themingTimer = win.setTimeout(() => root.classList.remove('theming'), 360);
      applyTheme();
    }

    // ---- the window top ----

    function drawMaximise() {
      const button = $('w-max');
      const text = t(maximised ? 'wRestore' : 'wMaximise');
      button.classList.toggle('restore', maximised);
      button.setAttribute('aria-label', text);
      button.setAttribute('title', text);
    }

    async function askMaximised() {
      try { maximised = (await T.window.isMaximized()) === true; } catch (e) { /* ignored */ }
      drawMaximise();
    }

    function toggleMaximise() {
      Promise.resolve().then(() => T.window.toggleMaximize()).catch(() => {}).then(askMaximised);
    }

    function setUpWindowTop() {
      const quiet = (fn) => () => { Promise.resolve().then(fn).catch(() => {}); };
      $('w-min').addEventListener('click', quiet(() => T.window.minimize()));
      $('w-max').addEventListener('click', toggleMaximise);
      // Closing the window ends the page without its pagehide: what waits on the page (a delete
      // under its Undo toast) goes through first, for at most two seconds.
      $('w-close').addEventListener('click', quiet(async () => {
        const waits = parts.filter((p) => typeof p.leaving === 'function').map((p) => Promise.resolve().then(() => p.leaving(ctx)).catch(() => {}));
        await Promise.race([Promise.all(waits), new Promise((r) => win.setTimeout(r, 2000))]);
        return T.window.close();
      }));
      // The strip drags the window; a double press maximises or restores it.
      $('top').addEventListener('mousedown', (e) => {
        if (e.button !== 0 || e.target.closest('button')) return;
        e.preventDefault();
        if (e.detail >= 2) toggleMaximise();
        else quiet(() => T.window.startDragging())();
      });
      let resizeTimer = 0;
      win.addEventListener('resize', () => {
        win.clearTimeout(resizeTimer);
        resizeTimer = win.setTimeout(askMaximised, 60);
      });
      drawMaximise();
      askMaximised();
    }

    // ---- sidebar and sections ----

    function buildSidebar() {
      const list = $('tabs');
      for (const id of SECTIONS) {
        const name = t(id);
        const tab = el('button', {
          id: `tab-${id}`, class: 'tab', type: 'button', role: 'tab', 'aria-controls': `panel-${id}`,
          'aria-selected': 'false', tabindex: '-1', 'aria-label': name, title: name, 'data-section': id,
          onclick: () => showSection(id),
        }, icon(id), el('span', { class: 'tab-name', text: name }));
        list.append(tab);
      }
      list.addEventListener('keydown', (e) => {
        const tabs = [...list.querySelectorAll('[role="tab"]')];
        const at = tabs.indexOf(doc.activeElement);
        if (at < 0) return;
        const next = stepFor(e.key, at, tabs.length);
        if (next === null) return;
        e.preventDefault();
        showSection(SECTIONS[next]);
        tabs[next].focus();
      });
      $('usage').addEventListener('click', () => showSection('general'));
    }

    function showSection(id) {
      section = sectionFor(id);
      for (const name of SECTIONS) {
        const on = name === section;
        const tab = $(`tab-${name}`);
        tab.setAttribute('aria-selected', on ? 'true' : 'false');
        tab.tabIndex = on ? 0 : -1;
        $(`panel-${name}`).hidden = !on;
      }
      $('heading').textContent = t(section);
      $('lede').textContent = t(`${section}Lede`);
      // Setting it lays the page out at once; a page just opened has not been scrolled.
      if (shown) $('pane').scrollTop = 0;
      shown = true;
      if (win.location.hash !== `#${section}` && win.history && win.history.replaceState) {
        try { win.history.replaceState(null, '', `#${section}`); } catch (e) { /* stays */ }
      }
    }

    // ---- radio groups ----

    function drawRadios(group, value) {
      const radios = [...group.querySelectorAll('[role="radio"]')];
      const checked = radios.find((r) => r.dataset.value === value) || null;
      for (const r of radios) {
        const on = r === checked;
        r.setAttribute('aria-checked', on ? 'true' : 'false');
        r.tabIndex = on || (!checked && r === radios[0]) ? 0 : -1;
      }
    }

    function setUpRadios(group, pick) {
      group.addEventListener('click', (e) => {
        const radio = e.target.closest('[role="radio"]');
        if (!radio || radio.disabled || radio.getAttribute('aria-checked') === 'true') return;
        pick(radio.dataset.value);
      });
      group.addEventListener('keydown', (e) => {
        if (!['ArrowRight', 'ArrowDown', 'ArrowLeft', 'ArrowUp'].includes(e.key)) return;
        const radios = [...group.querySelectorAll('[role="radio"]')];
        const at = radios.indexOf(doc.activeElement);
        if (at < 0) return;
        e.preventDefault();
        const forward = e.key === 'ArrowRight' || e.key === 'ArrowDown';
        for (let step = 1; step <= radios.length; step++) {
          const next = radios[(at + (forward ? step : -step) + radios.length * 2) % radios.length];
          if (next.disabled) continue;
          next.focus();
          next.click();
          break;
        }
      });
    }

    // ---- switches ----

    function drawSwitch(button, on, disabled) {
      button.setAttribute('aria-checked', on ? 'true' : 'false');
      button.disabled = !!disabled;
    }
    const switchOn = (button) => button.getAttribute('aria-checked') === 'true';

    // ---- saving ----

    // Saves a change of the local settings; restores the earlier copy with a sentence when the
    // program refuses it.
    async function save(change, what) {
      if (!prefs) return false;
      const before = prefs;
      const copy = Object.assign({}, prefs, change);
      prefs = copy;
      saveTurn += 1;
      drawLocal();
      try {
        savesUnanswered += 1;
        try {
          await call('settings_set', { prefs: copy });
        } finally {
          savesUnanswered -= 1;
        }
      } catch (e) {
        if (prefs === copy) prefs = before;
        else prefs = Object.assign({}, prefs, pick(before, Object.keys(change)));
        drawLocal();
        note(t('notSaved', what, failureSentence(e)), true);
        return false;
      }
      clearNote();
      for (const kind of previewKinds(change, copy)) {
        Promise.resolve().then(() => call('pill_preview', { kind })).catch(() => {});
      }
      return true;
    }

    function pick(source, names) {
      const out = {};
      for (const name of names) out[name] = source[name];
      return out;
    }

    // Saves a change of the account's dictation settings; `show` tells where a failure goes.
    async function saveCloud(change, what, show = (text) => note(text, true)) {
      if (!cloud) return false;
      const before = cloud;
      const copy = Object.assign({}, cloud, change);
      cloud = copy;
      drawCloud();
      try {
        const answer = await call('settings_words_set', { settings: copy });
        // A service that answers without the settings leaves the edit standing.
        if (cloud === copy && answer && typeof answer === 'object' && !Array.isArray(answer)) cloud = answer;
      } catch (e) {
        if (cloud === copy) cloud = before;
        drawCloud();
        show(t('notSaved', what, failureSentence(e)));
        return false;
      }
      drawCloud();
      return true;
    }

    // ---- General ----

    function drawAnnouncement() {
      const text = announcementToShow(account.view, storage.get('tolvi.announce'));
      $('announce').hidden = text === null;
      $('announce-text').textContent = text || '';
    }

    function drawAccountSkeleton() {
      const card = $('account');
      card.replaceChildren(el('div', { class: 'skeleton avatar' }),
        el('div', { class: 'skeleton-lines' }, el('div', { class: 'skeleton line' }),
          el('div', { class: 'skeleton line short' })));
      card.className = 'card account loading';
      card.setAttribute('aria-busy', 'true');
    }

    function drawAccountFailure() {
      const card = $('account');
      card.removeAttribute('aria-busy');
      card.className = 'card account failed';
      card.replaceChildren(el('div', { class: 'account-text' },
        el('p', { class: 'account-name', text: t('acFail') }),
        el('p', { class: 'account-line', text: t('acFailWhy') })),
      el('button', { class: 'btn', type: 'button', text: t('retry'), onclick: () => readAccount(false) }));
    }

    function drawAccount() {
      const card = $('account');
      card.removeAttribute('aria-busy');
      const model = accountCard(account.view, locale);
      if (!model.signedIn) {
        card.className = 'card account signed-out';
        const button = el('button', { class: 'btn primary', type: 'button', text: t('signIn') });
        button.addEventListener('click', async () => {
          button.disabled = true;
          button.textContent = t('signInWaiting');
          try {
            await call('settings_sign_in');
          } catch (e) {
            button.disabled = false;
            button.textContent = t('signIn');
            note(failureSentence(e), true);
          }
        });
        card.replaceChildren(el('div', { class: 'avatar unknown', 'aria-hidden': 'true', text: '?' }),
          el('div', { class: 'account-text' },
            el('p', { class: 'account-name', text: t('signedOut') }),
            el('p', { class: 'account-line', text: t('signedOutD') })),
          el('div', { class: 'account-actions' }, button));
        drawUsage();
        return;
      }
      card.className = 'card account signed-in';
      const who = el('div', { class: 'account-who' },
        el('p', { class: 'account-name', text: model.name }),
        model.chip ? el('span', { class: 'chip', text: model.chip }) : null);
      const actions = el('div', { class: 'account-actions' });
      if (model.action) actions.append(actionButton(model.action));
      const signOut = el('button', { class: 'btn ghost', type: 'button', text: t('signOut') });
      signOut.addEventListener('click', async () => {
        signOut.disabled = true;
        try {
          await call('settings_sign_out');
          dropSignOutFailure();
        } catch (e) {
          const text = failureSentence(e);
          note(text, true);
          signOutFailure = { text, email: account.view ? account.view.email : null };
        }
        signOut.disabled = false;
      });
      actions.append(signOut);
      const body = el('div', { class: 'account-text' }, who);
      if (model.meter) {
        const share = model.meter.limit > 0 ? Math.min(100, Math.max(0, (model.meter.used / model.meter.limit) * 100)) : 0;
        const bar = el('div', { class: 'meter', role: 'meter', 'aria-valuemin': '0',
          'aria-valuemax': String(model.meter.limit), 'aria-valuenow': String(model.meter.used) },
        el('span', { class: 'meter-fill' }));
        bar.firstChild.style.width = `${share}%`;
        body.append(bar);
      }
      if (model.line) body.append(el('p', { class: model.line.alert ? 'account-line alert' : 'account-line', text: model.line.text }));
      if (model.off) body.append(el('p', { class: 'account-line off', text: model.off }));
      card.replaceChildren(el('div', { class: 'avatar', 'aria-hidden': 'true', text: model.avatar }), body, actions);
      drawUsage();
    }

    function actionButton(action) {
      const button = el('button', { class: action.primary ? 'btn primary' : 'btn', type: 'button', text: action.label });
      button.addEventListener('click', async () => {
        if (action.what === 'account') {
          account.reread = true;
          try { await call('settings_open', { what: 'account' }); } catch (e) { note(t('openFail', failureSentence(e)), true); }
          return;
        }
        button.disabled = true;
        button.textContent = t('opening');
        try {
          if (action.what === 'checkout') await call('plan_checkout', { plan: 'pro' });
          else await call('plan_portal');
          account.reread = true;
          clearNote();
        } catch (e) {
          note(failureSentence(e), true);
        }
        win.setTimeout(() => {
          button.textContent = action.label;
          button.disabled = false;
        }, 1500);
      });
      return button;
    }

    // The sidebar's usage meter belongs to the Home figures; it shows only with a signed-in card.
    function drawUsage() {
      const signedIn = !!(account.view && account.view.signedIn === true);
      each('usage', signedIn);
      $('usage').hidden = !signedIn || $('usage').childNodes.length === 0;
    }

    // Reads the account: quietly once it has been read (no skeleton, no redraw of the same text).
    async function readAccount(quiet) {
      const turn = ++account.turn;
      if (!quiet) drawAccountSkeleton();
      let answer;
      try {
        answer = await call('settings_account');
      } catch (e) {
        if (turn !== account.turn) return;
        if (!quiet) drawAccountFailure();
        return;
      }
      if (turn !== account.turn) return;
      account.readAt = Date.now();
      account.firstDone = true;
      let text;
      try { text = JSON.stringify(answer); } catch (e) { text = null; }
      if (quiet && text !== null && text === account.lastText) return;
      account.lastText = text;
      const wasSignedIn = account.view ? account.view.signedIn === true : null;
      account.view = answer && typeof answer === 'object' ? answer : null;
      const current = account.view;
      if (signOutFailure && !(current && current.signedIn === true && current.email === signOutFailure.email)) {
        dropSignOutFailure();
      }
      drawAnnouncement();
      drawAccount();
      // The account's dictation settings belong to whoever is signed in now.
      const signedIn = !!(account.view && account.view.signedIn === true);
      if (wasSignedIn !== null && wasSignedIn !== signedIn) readCloud();
    }

    function onFocus() {
      if (!account.firstDone) return;
      if (account.reread || Date.now() - account.readAt > 10 * 60 * 1000) {
        account.reread = false;
        readAccount(true);
      }
      each('focus');
    }

    function setUpGeneral() {
      $('announce-dismiss').addEventListener('click', () => {
        const text = announcementToShow(account.view, null);
        if (text !== null) storage.set('tolvi.announce', text);
        drawAnnouncement();
      });
      const autostart = $('autostart');
      let busy = false;
      autostart.addEventListener('click', async () => {
        if (busy || !state) return;
        busy = true;
        autostart.setAttribute('aria-busy', 'true');
        const wanted = !switchOn(autostart);
        try {
          const answer = await call('settings_autostart', { on: wanted });
          state.autostart = answer === true;
          clearNote();
        } catch (e) {
          note(t('autoNotChanged', failureSentence(e)), true);
        }
        busy = false;
        autostart.removeAttribute('aria-busy');
        drawSwitch(autostart, state.autostart === true);
      });
    }

    // ---- Dictation ----

    function fillSelect(select, { options, selected }) {
      const current = [...select.options].map((o) => `${o.value}\u0000${o.textContent}`).join('\u0001');
      const wanted = options.map((o) => `${o.value}\u0000${o.label}`).join('\u0001');
      if (current !== wanted) {
        select.replaceChildren(...options.map((o) => el('option', { value: o.value, text: o.label })));
      }
      select.value = selected;
    }

    function setUpDictation() {
      $('language').addEventListener('change', (e) => {
        const value = e.target.value;
        save({ language: value === '' ? null : value }, t('wLanguage'));
      });
      $('microphone').addEventListener('change', (e) => {
        const value = e.target.value;
        save({ microphone: value === '' ? null : value }, t('wMicrophone'));
      });
      $('polish').addEventListener('click', async () => {
        if (!prefs) return;
        const ok = await save({ polish: !pref(prefs, 'polish') }, t('wPolish'));
        if (ok && cloud && cloud.polish !== pref(prefs, 'polish')) {
          saveCloud({ polish: pref(prefs, 'polish') }, t('wPolish'));
        }
      });
      $('fillers').addEventListener('click', () => {
        if (!cloud) return;
        saveCloud({ removeFillers: cloud.removeFillers !== true }, t('wFillers'));
      });
    }

    function drawDictation() {
      if (!prefs) return;
      fillSelect($('language'), languageOptions(pref(prefs, 'language')));
      fillSelect($('microphone'), microphoneOptions(state && state.microphones, pref(prefs, 'microphone')));
      drawSwitch($('polish'), pref(prefs, 'polish') === true);
    }

    // ---- Dictionary ----

    let wordNoteTimer = 0;
    function wordNote(text, bad) {
      const line = $('word-note');
      line.textContent = text || '';
      line.classList.toggle('bad', !!(text && bad));
      win.clearTimeout(wordNoteTimer);
      if (text) wordNoteTimer = win.setTimeout(() => wordNote(''), 2500);
    }

    function drawCloud() {
      const loadedCloud = !!cloud;
      drawSwitch($('fillers'), loadedCloud && cloud.removeFillers === true, !loadedCloud);
      const input = $('word');
      input.disabled = !loadedCloud;
      $('word-add').disabled = !loadedCloud;
      input.setAttribute('placeholder', loadedCloud ? t('wordPh') : t('cloudOff'));
      const list = $('words');
      const empty = $('words-empty');
      const words = loadedCloud && Array.isArray(cloud.vocabulary) ? cloud.vocabulary : [];
      const chips = [];
      words.forEach((word, index) => {
        if (typeof word !== 'string') return;
        const remove = el('button', { class: 'chip-remove', type: 'button', 'aria-label': t('wordRemove', word),
          title: t('wordRemove', word) });
        remove.append(el('span', { 'aria-hidden': 'true', text: '\u00d7' }));
        remove.addEventListener('click', () => {
          const next = words.filter((w, i) => i !== index);
          saveCloud({ vocabulary: next }, t('wVocab'), (text) => wordNote(text, true));
        });
        chips.push(el('li', { class: 'word-chip' }, el('span', { class: 'word', text: word }), remove));
      });
      list.replaceChildren(...chips);
      list.hidden = chips.length === 0;
      empty.hidden = chips.length > 0;
      empty.textContent = loadedCloud ? t('wordsEmptyT') : t('cloudOff');
    }

    function setUpDictionary() {
      $('word-form').addEventListener('submit', async (e) => {
        e.preventDefault();
        if (!cloud) return;
        const input = $('word');
        const result = addWord(cloud.vocabulary, input.value);
        input.focus();
        if (!result) return;
        if (result.note) {
          wordNote(result.note, result.bad);
          return;
        }
        const ok = await saveCloud({ vocabulary: result.list }, t('wVocab'), (text) => wordNote(text, true));
        if (ok) {
          input.value = '';
          wordNote(t('saved'), false);
        }
        input.focus();
      });
    }

    async function readCloud() {
      try {
        const answer = await call('settings_words');
        cloud = answer && typeof answer === 'object' && !Array.isArray(answer) ? answer : null;
      } catch (e) {
        cloud = null;
      }
      drawCloud();
    }

    // ---- Appearance ----

    let volumeHeld = false;
    function drawAppearance() {
      applyTheme();
      if (!prefs) return;
      const sounds = pref(prefs, 'sounds') === true;
      drawSwitch($('sounds'), sounds);
      const volume = $('volume');
      const level = Number(pref(prefs, 'volume'));
      if (!volumeHeld) volume.value = String(Number.isFinite(level) ? level : 70);
      volume.disabled = !sounds;
      $('volume-value').textContent = t('volumeD', Number(volume.value));
      drawRadios($('pill-place'), pref(prefs, 'pillTop') === true ? 'top' : 'bottom');
      drawSwitch($('resting'), pref(prefs, 'restingPill') !== false);
      drawSwitch($('preview'), pref(prefs, 'preview') !== false);
      const motion = ['on', 'off'].includes(pref(prefs, 'motion')) ? pref(prefs, 'motion') : 'system';
      drawRadios($('motion'), motion);
      $('motion-desc').textContent = motionLine(motion, motionQuery && motionQuery.matches);
    }

    function setUpAppearance() {
      setUpRadios($('theme'), pickTheme);
      $('sounds').addEventListener('click', () => {
        if (prefs) save({ sounds: !pref(prefs, 'sounds') }, t('wSounds'));
      });
      const volume = $('volume');
      volume.addEventListener('input', () => {
        volumeHeld = true;
        $('volume-value').textContent = t('volumeD', Number(volume.value));
      });
      volume.addEventListener('change', () => {
        volumeHeld = false;
        if (prefs) save({ volume: Number(volume.value) }, t('wVolume'));
      });
      setUpRadios($('pill-place'), (value) => {
        if (prefs) save({ pillTop: value === 'top' }, t('wPill'));
      });
      $('resting').addEventListener('click', () => {
        if (prefs) save({ restingPill: !(pref(prefs, 'restingPill') !== false) }, t('wRestPill'));
      });
      $('preview').addEventListener('click', () => {
        if (prefs) save({ preview: !(pref(prefs, 'preview') !== false) }, t('wPreview'));
      });
      setUpRadios($('motion'), (value) => {
        if (prefs) save({ motion: value }, t('wMotion'));
      });
    }

    // ---- About ----

    function drawAbout() {
      $('version').textContent = state && typeof state.version === 'string' ? t('version', state.version) : '';
    }

    function setUpAbout() {
      const button = $('update');
      const line = $('update-note');
      button.addEventListener('click', async () => {
        button.disabled = true;
        button.textContent = t('updatesChecking');
        line.classList.remove('bad');
        try {
          const answer = await call('settings_check_update');
          line.textContent = typeof answer === 'string' && answer.trim() !== '' ? answer : t('updatesD');
        } catch (e) {
          const why = failureSentence(e);
          // The program's own sentence may already say that the check failed.
          line.textContent = why.startsWith(t('updateFail', '').trim()) ? why : t('updateFail', why);
          line.classList.add('bad');
        }
        button.textContent = t('updatesGo');
        button.disabled = false;
      });
      for (const link of doc.querySelectorAll('[data-open]')) {
        link.addEventListener('click', async () => {
          try {
            await call('settings_open', { what: link.dataset.open });
          } catch (e) {
            note(t('openFail', failureSentence(e)), true);
          }
        });
      }
    }

    // ---- Keys ----

    function keysPart() {
      const panel = $('panel-keys');
      let action = 'dictate';
      let open = false;
      let capture = null;
      let noteTimer = 0;
      const ROWS = [['dictate', 'holdKey'], ['toggle', 'toggleKey'], ['pasteLast', 'pasteKey']];
      const rowEls = {};
      const capsEl = (caps, extra) => el('span', { class: 'caps' },
        ...caps.map((c) => el('kbd', { class: 'cap', text: c })), extra ? el('span', { class: 'cap-x', text: extra }) : null);

      const group = el('div', { class: 'group keys' });
      for (const [id, label] of ROWS) {
        const change = el('button', { class: 'btn small key-change', type: 'button', 'aria-expanded': 'false',
          onclick: () => toggleChooser(id) });
        const row = el('div', { class: 'setting key-row', 'data-action': id },
          el('div', { class: 'setting-text' }, el('span', { class: 'setting-label', text: t(label) }),
            el('span', { class: 'setting-desc' })),
          el('div', { class: 'key-side' }, el('span', { class: 'caps' }), change));
        rowEls[id] = { row, change, caps: row.querySelector('.caps'), desc: row.querySelector('.setting-desc') };
        group.append(row);
      }
      group.append(el('div', { class: 'setting key-row' },
        el('div', { class: 'setting-text' }, el('span', { class: 'setting-label', text: t('cancelKey') }),
          el('span', { class: 'setting-desc', text: t('cancelKeyD') })),
        el('div', { class: 'key-side' }, capsEl(['Esc']))));
      const cards = el('div', { class: 'key-cards', role: 'radiogroup', 'aria-label': t('keys') });
      const record = el('button', { class: 'btn small', type: 'button', text: t('recordOwn'), onclick: () => (capture ? cancel() : startRecording()) });
      const reset = el('button', { class: 'btn small ghost', type: 'button', text: t('resetDefault'), onclick: () => resetDefault() });
      const chooser = el('div', { class: 'chooser', hidden: true }, cards, el('div', { class: 'chooser-buttons' }, record, reset));
      const keyNoteEl = el('div', { class: 'key-note', role: 'status', 'aria-live': 'polite' });
      const linuxNote = el('p', { class: 'keys-note', text: t('powertoys'), hidden: true });
      const tryInput = el('input', { id: 'key-try', class: 'try-box', type: 'text', 'aria-label': t('tryIt') });
      rowEls.dictate.row.after(chooser, keyNoteEl);
      panel.append(group, linuxNote, el('div', { class: 'group try' }, el('div', { class: 'setting' },
        el('label', { class: 'setting-label', for: 'key-try', text: t('tryIt') }), tryInput)));

      setUpRadios(cards, (chord) => chooseCard(chord));

      function slotKey(a) { return a === 'dictate' ? 'tolvi.keySlot' : `tolvi.keySlot.${a}`; }
      const viewNow = () => ctx.view;
      const rowOf = (a) => keyRow(viewNow(), a);

      function keyNote(text, kind, button) {
        win.clearTimeout(noteTimer);
        keyNoteEl.replaceChildren();
        keyNoteEl.className = `key-note ${kind || ''}`;
        if (!text) return;
        keyNoteEl.append(el('span', { text }));
        if (button) keyNoteEl.append(el('button', { class: 'btn small', type: 'button', text: button.label, onclick: button.run }));
        if (kind === 'ok') noteTimer = win.setTimeout(() => keyNote(''), button ? 5000 : 3000);
      }

      function placeChooser() {
        const at = rowEls[action].row;
        at.after(chooser, keyNoteEl);
      }

      function toggleChooser(id) {
        if (open && action === id) { closeChooser(); return; }
        if (capture) cancel();
        if (action !== id) keyNote('');
        action = id;
        open = true;
        placeChooser();
        draw();
      }

      function closeChooser(focus) {
        if (!open) return;
        open = false;
        draw();
        if (focus) rowEls[action].change.focus();
      }

      function draw() {
        const v = viewNow();
        const c = ctx.choices || {};
        const dictate = rowOf('dictate');
        for (const [id] of ROWS) {
          const r = rowOf(id);
          const parts = rowEls[id];
          let caps = r ? capsList(r.caps) : capsList(id === 'toggle' ? c.toggle : c.pasteLast);
          if (id === 'dictate' && !r) caps = [];
          const dbl = id === 'dictate' && r && r.chord === 'Ctrl';
          parts.caps.replaceWith(parts.caps = capsEl(caps, dbl ? '\u00d72' : null));
          if (id === 'dictate') {
            parts.desc.textContent = r && r.locked ? t('holdKeyLocked') : dbl ? t('holdKeyDbl') : t('holdKeyD');
            parts.change.hidden = !r || !!r.locked;
            if (r && r.locked && open && action === 'dictate') open = false;
          } else {
            parts.desc.textContent = r && r.off ? r.off : t(id === 'toggle' ? 'toggleKeyD' : 'pasteKeyD');
            parts.change.hidden = !r;
          }
          const isOpen = open && action === id;
          parts.change.textContent = t(isOpen ? 'done' : 'change');
          parts.change.setAttribute('aria-expanded', isOpen ? 'true' : 'false');
        }
        linuxNote.hidden = !(v && v.os === 'linux' && v.pairs === false);
        const holdCaps = dictate ? capsList(dictate.caps) : [];
        tryInput.setAttribute('placeholder', dictate && dictate.chord === 'Ctrl' ? t('tryTap') : t('tryHold', holdCaps.join(' + ')));
        chooser.hidden = !open;
        if (!open) return;
        const list = keyCards(action, c, v, storage.get(slotKey(action)));
        cards.replaceChildren(...list.map((card) => {
          const label = card.double ? t('dblCtrl') : card.caps.join(' + ');
          const b = el('button', { class: 'key-card', type: 'button', role: 'radio', 'data-value': card.chord,
            'aria-checked': card.checked ? 'true' : 'false', 'aria-label': label, disabled: card.disabled });
          if (capture && card.checked) {
            b.classList.add('recording');
            b.append(capture.caps.length ? capsEl(capture.caps) : el('span', { class: 'caps', text: '\u2026' }),
              el('span', { class: 'card-desc', text: t('recording') }));
          } else {
            b.append(capsEl(card.caps, card.double ? '\u00d72' : null));
            if (card.double) b.append(el('span', { class: 'card-desc', text: t('dblCtrlD') }));
          }
          return b;
        }));
        drawRadios(cards, (list.find((x) => x.checked) || {}).chord);
        record.textContent = capture ? t('done') : t('recordOwn');
        record.setAttribute('aria-pressed', capture ? 'true' : 'false');
        const locked = !!(rowOf(action) && rowOf(action).locked);
        record.disabled = locked;
        reset.disabled = locked;
      }

      function chooseCard(chord) {
        if (capture) cancel();
        for (const r of cards.querySelectorAll('[role="radio"]')) r.setAttribute('aria-checked', r.dataset.value === chord ? 'true' : 'false');
        keyNote('');
        commit(action, chord).then((ok) => { if (!ok) draw(); });
      }

      // Checks a chord and sets it; false when it was not set.
      async function commit(a, chord) {
        let check;
        try { check = await call('hotkeys_check', { action: a, chord }); } catch (e) { check = null; }
        if (!check || typeof check !== 'object' || check.ok !== true) {
          const reason = check && typeof check.reason === 'string' && check.reason.trim() ? check.reason : t('keyCheckFail');
          const suggestion = check && Array.isArray(check.suggestion) ? check.suggestion.filter((k) => typeof k === 'string') : [];
          keyNote(reason, 'bad', suggestion.length ? { label: `${t('useThese')}: ${suggestion.join(' + ')}`,
            run: () => { if (capture) cancel(); commit(a, suggestion.join('+')); } } : null);
          return false;
        }
        const ok = await setChord(a, chord, false);
        const r = rowOf(a);
        if (ok && typeof check.warning === 'string' && check.warning && r && sameChord(r.chord, chord)) keyNote(check.warning, 'warn');
        return ok;
      }

      async function setChord(a, chord, undoing) {
        const before = rowOf(a) ? rowOf(a).chord : null;
        let ok = false;
        try {
          const next = await call('hotkeys_set', { action: a, chord });
          if (next && typeof next === 'object' && Array.isArray(next.rows)) ctx.view = next;
          const r = rowOf(a);
          if (!r || !sameChord(r.chord, chord)) {
            keyNote(r && r.off ? r.off : t('keyTaken'), 'bad');
          } else {
            ok = true;
            const undo = !undoing && before && !sameChord(before, chord)
              ? { label: t('undo'), run: () => setChord(a, before, true) } : null;
            keyNote(t(undoing ? 'keyBack' : 'keySet'), 'ok', undo);
            open = false;
          }
        } catch (e) {
          keyNote(t('keysNotKept', failureSentence(e)), 'bad');
        }
        endCapture();
        draw();
        return ok;
      }

      async function resetDefault() {
        if (capture) cancel();
        try {
          const next = await call('hotkeys_reset', { action });
          if (next && typeof next === 'object' && Array.isArray(next.rows)) ctx.view = next;
          keyNote(t('keyBack'), 'ok');
          open = false;
        } catch (e) {
          keyNote(t('keysNotKept', failureSentence(e)), 'bad');
        }
        draw();
      }

      // The recorder's commands run in the order the page sends them: a cancel that overtook the
      // next start would leave the page waiting for keys the program no longer records.
      let recordChain = Promise.resolve();
      const recordCall = (args) => (recordChain = recordChain.catch(() => {}).then(() => call('hotkeys_record', args)));

      // While recording, the dictation keys do not act (the user is pressing new ones).
      function endCapture() {
        if (!capture) return;
        capture = null;
        call('hotkeys_trying', { on: false }).catch(() => {});
      }

      async function startRecording() {
        const presets = keyCards(action, { hold: [], toggleChoices: [], pasteChoices: [], ...ctx.choices }, null, 0);
        const r = rowOf(action);
        const at = r ? presets.findIndex((p) => sameChord(p.chord, r.chord)) : -1;
        storage.set(slotKey(action), String(Math.max(0, at)));
        capture = { caps: [] };
        draw();
        call('hotkeys_trying', { on: true }).catch(() => {});
        try {
          await recordCall({ on: true, action });
        } catch (e) {
          endCapture();
          keyNote(t('keyRecordFail'), 'bad');
          draw();
        }
      }

      function cancel() {
        if (!capture) return;
        recordCall({ on: false }).catch(() => {});
        endCapture();
        draw();
      }

      async function keyRec(payload) {
        if (!capture || !payload || typeof payload !== 'object') return;
        const caps = capsList(payload.caps);
        if (payload.step === 'live') {
          capture.caps = caps;
          draw();
        } else if (payload.step === 'commit') {
          capture.caps = caps;
          draw();
          const a = action;
          if (await commit(a, String(payload.chord))) return;
          capture = { caps: [] };
          draw();
          try { await recordCall({ on: true, action: a }); } catch (e) { endCapture(); draw(); }
        } else if (payload.step === 'clear') {
          endCapture();
          resetDefault();
        } else {
          endCapture();
          draw();
        }
      }

      const onKey = (e) => {
        if (!capture) return;
        if (e.type === 'keydown' && e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          cancel();
          keyNote('');
          return;
        }
        e.preventDefault();
        e.stopPropagation();
        const v = viewNow();
        if (v && v.pairs === false) {
          call('hotkeys_page_key', { code: pageKeyCode(e.key, e.code), down: e.type === 'keydown' }).catch(() => {});
        }
      };
      win.addEventListener('keydown', onKey, true);
      win.addEventListener('keyup', onKey, true);
      doc.addEventListener('keydown', (e) => {
        if (e.key === 'Escape' && open && !capture) { e.preventDefault(); closeChooser(true); }
      });
      doc.addEventListener('pointerdown', (e) => {
        if (!open || !e.target || !e.target.closest) return;
        if (e.target.closest('.chooser, .key-change, .key-note')) return;
        if (capture) cancel();
        closeChooser();
      });
      win.addEventListener('blur', () => cancel());

      return { draw, keyRec: (c, payload) => keyRec(payload) };
    }

    // ---- Home ----

    function homePart() {
      const panel = $('panel-home');
      const usage = $('usage');
      let editing = null;
      let shownUsage = null;
      let countTimer = 0;
      const wpm = () => typingSpeed(storage.get('tolvi.typingWpm'));
      const worth = () => hourWorth(storage.get('tolvi.hourWorth'));
      const reduced = () => !!(motionQuery && motionQuery.matches);
      const numberEl = (n, unit) => el('p', { class: 'tile-number' }, el('span', { class: 't-num', text: n }),
        unit ? el('span', { class: 'tile-unit', text: unit }) : null);
      const tile = (cls, title, ...body) => el('div', { class: `tile ${cls}` }, el('h2', { class: 'tile-title', text: title }), ...body);
      const bar = (pct) => {
        const b = el('div', { class: 'meter', role: 'meter', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': String(pct) },
          el('span', { class: 'meter-fill' }));
        b.firstChild.style.width = `${pct}%`;
        return b;
      };

      function editor() {
        const speed = editing === 'wpm';
        const input = el('input', { class: 'tile-input', type: 'number', min: speed ? '10' : '0', step: '5',
          max: speed ? '150' : null, placeholder: speed ? null : '50', 'aria-label': t(speed ? 'gainWpmLabel' : 'gainWorthLabel') });
        input.value = speed ? String(wpm()) : worth() > 0 ? String(worth()) : '';
        const keep = () => {
          if (speed) storage.set('tolvi.typingWpm', String(speedInput(input.value)));
          else {
            const v = worthInput(input.value);
            if (v > 0) storage.set('tolvi.hourWorth', String(v));
            else { try { win.localStorage.removeItem('tolvi.hourWorth'); } catch (e) { /* not kept */ } }
          }
          editing = null;
          draw();
        };
        input.addEventListener('keydown', (e) => {
          if (e.key === 'Enter') { e.preventDefault(); keep(); }
          if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); editing = null; draw(); }
        });
        const form = el('div', { class: 'tile-edit' }, el('label', { class: 'tile-line', text: t(speed ? 'gainWpmLabel' : 'gainWorthLabel') }),
          input, el('button', { class: 'btn small primary', type: 'button', text: t('gainWorthDone'), onclick: keep }));
        win.setTimeout(() => { input.focus(); if (speed) input.select(); }, 0);
        return form;
      }

      function draw() {
        const f = homeTiles(ctx.stats, wpm(), worth(), locale);
        const gainLinks = editing ? editor() : el('div', { class: 'tile-links' },
          el('button', { class: 'link', type: 'button', text: f.gain.basis, onclick: () => { editing = 'wpm'; draw(); } }),
          el('button', { class: 'link', type: 'button', text: f.gain.worthLink, onclick: () => { editing = 'worth'; draw(); } }));
        const span = el('p', { class: 'tile-number big' }, ...f.gain.span.flatMap(([n, unit]) => [
          el('span', { class: 't-num', text: grouped(n, locale) }), el('span', { class: 'tile-unit', text: unit })]));
        const bars = el('div', { class: 'bars' }, ...f.week.bars.map((b) => {
          const col = el('div', { class: b.today ? 'bar today' : 'bar', title: b.title },
            el('span', { class: 'bar-fill' }), el('span', { class: 'bar-day', text: b.label }));
          col.firstChild.style.height = `${b.height}%`;
          return col;
        }));
        panel.replaceChildren(el('div', { class: 'tiles' },
          tile('wide gain', t('gainWeek'), span, el('p', { class: 'tile-line', text: f.gain.line }), gainLinks),
          tile('streak', t('stStreak'), numberEl(f.streak.n, f.streak.unit), el('p', { class: 'tile-line', text: f.streak.line })),
          tile('wide week', f.week.head, bars, el('p', { class: 'tile-line', text: f.week.line })),
          tile('today', t('stToday'), numberEl(f.today.n), el('p', { class: 'tile-line', text: f.today.line })),
          tile('best', t('stBest'), numberEl(f.best.n, f.best.unit), el('p', { class: 'tile-line', text: f.best.line })),
          tile('wide next', t('stNext'), numberEl(f.next.n, f.next.unit), bar(f.next.pct),
            el('p', { class: 'tile-line' }, el('strong', { text: f.next.left }), ` \u00b7 ${f.next.all}`))));
      }

      function drawUsageMeter() {
        const m = usageMeter(accountCard(ctx.account, locale), ctx.stats, locale);
        win.clearInterval(countTimer);
        if (!m) { usage.replaceChildren(); shownUsage = null; return; }
        const number = el('span', { class: 'usage-number t-num', text: m.number, title: m.exact });
        // replaceChildren writes a null as the text "null": a count without a limit has no bar.
        const parts = [el('span', { class: 'usage-head' }, number, el('span', { class: 'usage-of', text: m.of }))];
        if (m.pct !== null) parts.push(bar(m.pct));
        parts.push(el('span', { class: m.line.bolt ? 'usage-line bolt' : 'usage-line' }, m.line.bolt ? icon('bolt') : null, m.line.text));
        usage.replaceChildren(...parts);
        if (m.title) usage.setAttribute('title', m.title); else usage.removeAttribute('title');
        usage.setAttribute('aria-label', t('usageOpen'));
        const from = shownUsage;
        shownUsage = m.count;
        if (from === null || m.count <= from || reduced()) return;
        number.classList.add('bump');
        const start = Date.now();
        const step = () => {
          const k = (Date.now() - start) / 600;
          number.textContent = countText(Math.round(from + (m.count - from) * easeOut(k)), locale);
          if (k >= 1) { win.clearInterval(countTimer); number.textContent = m.number; }
        };
        step();
        countTimer = win.setInterval(step, 16);
      }

      async function readStats() {
        try { const s = await call('stats_get'); ctx.stats = s && typeof s === 'object' ? s : null; } catch (e) { ctx.stats = null; }
        draw();
        drawUsageMeter();
      }

      return {
        // An open editor keeps what is typed in it until Done or Escape.
        draw: () => { if (!editing) draw(); },
        loaded: () => readStats(),
        focus: () => { if (ctx.loaded) readStats(); },
        usage: () => drawUsageMeter(),
        stats: () => { draw(); drawUsageMeter(); },
      };
    }

    // ---- History ----

    function historyPart() {
      const panel = $('panel-history');
      let rows = [];
      let next = null;
      let query = '';
      let busy = false;
      let turn = 0;
      let searchTimer = 0;
      const waiting = new Set();
      const opened = new Set();
      let menuFor = null;
      const on = () => !!(prefs && pref(prefs, 'history') !== false);
      const kept = () => (state && isNumber(state.history) ? state.history : 0);
      const setKept = (n) => { if (state) state.history = Math.max(0, n); };

      const keepSwitch = el('button', { id: 'history-keep', class: 'switch', type: 'button', role: 'switch',
        'aria-checked': 'false', 'aria-labelledby': 'history-keep-label' }, el('span', { class: 'knob' }));
      const days = el('div', { id: 'history-days', class: 'segments', role: 'radiogroup', 'aria-labelledby': 'history-days-label' },
        ...[['1', 'days1'], ['7', 'days7'], ['30', 'days30']].map(([v, k]) => el('button', { type: 'button', role: 'radio', 'data-value': v, text: t(k) })));
      const daysRow = el('div', { class: 'setting' }, el('div', { class: 'setting-text' },
        el('span', { id: 'history-days-label', class: 'setting-label', text: t('historyDays') }),
        el('span', { class: 'setting-desc', text: t('historyDaysD') })), days);
      const head = el('h2', { id: 'history-head', class: 'list-head' });
      const search = el('input', { id: 'history-search', class: 'search', type: 'search', placeholder: t('histFind'), 'aria-label': t('histFind') });
      const list = el('div', { id: 'history-list', class: 'history-list' });
      const more = el('button', { id: 'history-more', class: 'btn small', type: 'button', text: t('histMore') });
      const clear = el('button', { id: 'history-clear', class: 'btn small ghost', type: 'button', text: t('historyClear') });
      const menu = el('div', { id: 'history-menu', class: 'menu', role: 'menu', hidden: true },
        el('button', { type: 'button', role: 'menuitem', 'data-do': 'copy', text: t('copy') }),
        el('button', { type: 'button', role: 'menuitem', 'data-do': 'delete', text: t('del') }));
      panel.append(el('div', { class: 'group', 'data-needs-state': true },
        el('div', { class: 'setting' }, el('div', { class: 'setting-text' },
          el('span', { id: 'history-keep-label', class: 'setting-label', text: t('historyKeep') }),
          el('span', { class: 'setting-desc', text: t('historyKeepD') })), keepSwitch), daysRow),
      el('div', { class: 'list-top' }, head, search), list, el('div', { class: 'list-foot' }, more, clear));
      doc.body.append(menu);

      async function readPage(more_) {
        if (!loaded || !on()) { rows = []; next = null; draw(); return; }
        const mine = ++turn;
        busy = true;
        draw();
        const args = more_ ? { limit: 20, before: next } : { limit: 10 };
        if (query) args.query = query;
        try {
          const page = await call('history_page', args);
          if (mine === turn) {
            if (!page || !Array.isArray(page.items)) throw new Error('no items');
            const items = page.items.filter((i) => i && isNumber(i.at) && typeof i.text === 'string');
            rows = more_ ? rows.concat(items) : items;
            next = isNumber(page.next) ? page.next : null;
          }
        } catch (e) { /* the rows stay as they were */ }
        if (mine !== turn) return;
        busy = false;
        draw();
      }

      function draw() {
        const historyOn = on();
        drawSwitch(keepSwitch, historyOn);
        daysRow.hidden = !historyOn;
        const d = prefs ? Number(pref(prefs, 'historyDays')) : 7;
        drawRadios(days, String([1, 7, 30].includes(d) ? d : 7));
        const shown = rows.filter((r) => !waiting.has(r.at));
        const h = historyHead({ on: historyOn, searching: query !== '', rows: rows.length, kept: kept(), waiting: rows.length - shown.length });
        head.textContent = h.text;
        search.hidden = !h.search;
        let body;
        if (!historyOn) body = [el('p', { class: 'list-empty', text: t('historyOffEmpty') })];
        else if (shown.length === 0) body = [el('p', { class: 'list-empty', text: t(query ? 'histNoMatch' : 'historyEmpty') })];
        else {
          body = historyLines(shown, Date.now(), locale).map((line) => {
            if (line.day) return el('h3', { class: 'day-head', text: line.day });
            const item = line.item;
            const moreButton = el('button', { class: 'row-more', type: 'button', 'aria-label': t('more'), title: t('more'),
              'aria-haspopup': 'menu', 'aria-expanded': menuFor && menuFor.at === item.at ? 'true' : 'false' },
            el('span', { 'aria-hidden': 'true', text: '\u22ef' }));
            moreButton.addEventListener('click', (e) => { e.stopPropagation(); toggleMenu(item, moreButton); });
            const text = el('p', { class: opened.has(item.at) ? 'row-text open' : 'row-text', text: item.text });
            text.addEventListener('click', () => {
              const sel = win.getSelection && win.getSelection();
              if (sel && String(sel) !== '') return;
              if (opened.has(item.at)) opened.delete(item.at); else opened.add(item.at);
              text.classList.toggle('open');
            });
            return el('div', { class: 'history-row', 'data-at': String(item.at) }, text,
              el('span', { class: 'row-time', text: line.time }), moreButton);
          });
        }
        list.replaceChildren(...body);
        more.hidden = !(historyOn && next !== null);
        more.disabled = busy;
        clear.hidden = !(shown.length > 0 && query === '');
      }

      // ---- the row menu ----

      function closeMenu(focusButton) {
        if (!menuFor) return;
        const was = menuFor;
        menuFor = null;
        menu.hidden = true;
        was.button.setAttribute('aria-expanded', 'false');
        if (focusButton && was.button.isConnected) was.button.focus();
      }

      function toggleMenu(item, button) {
        if (menuFor && menuFor.at === item.at) { closeMenu(true); return; }
        closeMenu(false);
        menuFor = { at: item.at, item, button };
        button.setAttribute('aria-expanded', 'true');
        menu.hidden = false;
        const b = button.getBoundingClientRect();
        const w = menu.offsetWidth;
        const h = menu.offsetHeight;
        const rtl = win.getComputedStyle(doc.documentElement).direction === 'rtl';
        let left = rtl ? b.left : b.right - w;
        left = Math.min(Math.max(8, left), win.innerWidth - 8 - w);
        let top = b.bottom + 6;
        if (top + h > win.innerHeight - 8) top = Math.max(8, b.top - 6 - h);
        menu.style.left = `${left}px`;
        menu.style.top = `${top}px`;
        menu.querySelector('[role="menuitem"]').focus();
      }

      menu.addEventListener('click', (e) => {
        const itemEl = e.target.closest('[role="menuitem"]');
        if (!itemEl || !menuFor) return;
        const { item } = menuFor;
        closeMenu(false);
        if (itemEl.dataset.do === 'copy') copy(item);
        else remove(item);
      });
      menu.addEventListener('keydown', (e) => {
        const items = [...menu.querySelectorAll('[role="menuitem"]')];
        const at = items.indexOf(doc.activeElement);
        if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); closeMenu(true); } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
          e.preventDefault();
          items[(at + (e.key === 'ArrowDown' ? 1 : -1) + items.length) % items.length].focus();
        } else if (e.key === 'Tab') closeMenu(false);
      });
      doc.addEventListener('pointerdown', (e) => {
        if (menuFor && !menu.contains(e.target) && !menuFor.button.contains(e.target)) closeMenu(false);
      });
      win.addEventListener('blur', () => closeMenu(false));
      win.addEventListener('resize', () => closeMenu(false));
      $('pane').addEventListener('scroll', () => closeMenu(false));

      // ---- copy, delete and the toast ----

      async function copy(item) {
        try {
          await call('settings_copy', { text: item.text });
          toast(t('copied'));
        } catch (e) {
          note(t('notCopied'), true);
        }
      }

      function remove(item) {
        waiting.add(item.at);
        const rowEl = list.querySelector(`[data-at="${item.at}"]`);
        if (rowEl) rowEl.classList.add('leaving');
        win.setTimeout(draw, 200);
        toast(t('deleted'), {
          undo: () => { waiting.delete(item.at); draw(); },
          settle: async () => {
            try {
              await call('history_delete', { at: item.at });
              rows = rows.filter((r) => r.at !== item.at);
              setKept(kept() - 1);
            } catch (e) {
              note(t('notDeleted', failureSentence(e)), true);
            }
            waiting.delete(item.at);
            draw();
          },
        });
      }

      let current = null;
      const toastEl = el('div', { id: 'toast', class: 'toast', role: 'status', hidden: true });
      doc.body.append(toastEl);

      // Settles the toast on screen; the promise ends when its delete has been answered.
      function settleToast() {
        const was = current;
        if (!was) return Promise.resolve();
        current = null;
        win.clearTimeout(was.timer);
        toastEl.hidden = true;
        return was.settle ? was.settle() : Promise.resolve();
      }

      function toast(text, withUndo) {
        settleToast();
        const entry = { settle: withUndo ? withUndo.settle : null };
        const parts = [el('span', { text })];
        if (withUndo) {
          parts.push(el('button', { class: 'btn small', type: 'button', text: t('undo'), onclick: () => {
            if (current !== entry) return;
            current = null;
            win.clearTimeout(entry.timer);
            toastEl.hidden = true;
            withUndo.undo();
          } }));
        }
        toastEl.replaceChildren(...parts);
        toastEl.hidden = false;
        current = entry;
        entry.timer = win.setTimeout(() => { if (current === entry) settleToast(); }, withUndo ? 5000 : 1600);
      }
      // A delete still waiting on its toast goes through when the page is hidden or goes away.
      win.addEventListener('pagehide', () => { settleToast(); });
      doc.addEventListener('visibilitychange', () => { if (doc.visibilityState === 'hidden') settleToast(); });

      // ---- controls ----

      search.addEventListener('input', () => {
        win.clearTimeout(searchTimer);
        searchTimer = win.setTimeout(() => { query = search.value.trim(); readPage(false); }, 180);
      });
      more.addEventListener('click', () => { if (!busy && next !== null) readPage(true); });
      clear.addEventListener('click', async () => {
        try {
          await call('settings_clear_history');
        } catch (e) { return; }
        setKept(0);
        rows = [];
        next = null;
        draw();
      });
      keepSwitch.addEventListener('click', async () => {
        if (!prefs) return;
        const turnOn = !on();
        const ok = await save({ history: turnOn }, t('wHistory'));
        if (!ok) return;
        if (turnOn) readPage(false);
        else { setKept(0); rows = []; next = null; draw(); }
      });
      setUpRadios(days, async (value) => {
        if (prefs && await save({ historyDays: Number(value) }, t('historyDays'))) readPage(false);
      });

      return {
        draw,
        leaving: () => settleToast(),
        loaded: () => readPage(false),
        stats: () => {
          if (state && isNumber(state.history)) state.history += 1;
          if (query === '') readPage(false); else draw();
        },
      };
    }

    // ---- drawing and loading ----

    function drawLocal() {
      drawDictation();
      drawAppearance();
      each('draw');
    }

    function drawAll() {
      doc.body.classList.toggle('not-loaded', !loaded);
      if (state) drawSwitch($('autostart'), state.autostart === true);
      drawDictation();
      drawAppearance();
      drawAbout();
      drawCloud();
      each('draw');
    }

    async function load() {
      const turn = ++loadTurn;
      // A read that a save overtook answers with settings older than the page's own: they would
      // undo the change, and the next save would store them.
      const savesBefore = saveTurn;
      const quiet = savesUnanswered === 0;
      const answers = await Promise.allSettled([call('settings_state'), call('hotkeys_choices'), call('hotkeys_view')]);
      if (turn !== loadTurn) return;
      const failed = answers.find((a) => a.status === 'rejected');
      const next = answers[0].status === 'fulfilled' ? answers[0].value : null;
      const usable = next && typeof next === 'object' && next.prefs && typeof next.prefs === 'object';
      if (failed || !usable) {
        note(t('readFail', failureSentence(failed ? failed.reason : null)), true);
        if (!loaded) doc.body.classList.add('load-failed');
      } else {
        doc.body.classList.remove('load-failed');
        state = next;
        if (!prefs || (quiet && saveTurn === savesBefore && savesUnanswered === 0)) {
          prefs = Object.assign({}, next.prefs);
        }
        choices = answers[1].value;
        view = answers[2].value;
        loaded = true;
        drawAll();
        each('loaded');
      }
      readAccount(account.firstDone);
    }

    function listen(event, handler) {
      Promise.resolve().then(() => T.listen(event, (e) => handler(e && e.payload))).catch(() => {});
    }

    // ---- start ----

    fillTexts();
    parts.push(keysPart(), homePart(), historyPart());
    applyTheme();
    setUpWindowTop();
    buildSidebar();
    showSection(win.location.hash);
    setUpGeneral();
    setUpDictation();
    setUpDictionary();
    setUpAppearance();
    setUpAbout();

    if (darkQuery) darkQuery.addEventListener('change', applyTheme);
    if (motionQuery) motionQuery.addEventListener('change', () => drawAppearance());
    win.addEventListener('hashchange', () => showSection(win.location.hash));
    win.addEventListener('focus', onFocus);
    doc.addEventListener('contextmenu', (e) => {
      const target = e.target && e.target.closest ? e.target.closest('input, textarea') : null;
      const text = target && (target.tagName === 'TEXTAREA' || ['text', 'search', ''].includes(target.getAttribute('type') || ''));
      if (!text) e.preventDefault();
    });

    listen('hotkeys:rec', (payload) => each('keyRec', payload));
    listen('hotkeys:view', (payload) => {
      if (payload && typeof payload === 'object') view = payload;
      each('draw');
    });
    Promise.resolve().then(() => call('hotkeys_clashes')).catch(() => {});
    listen('stats:changed', (payload) => {
      if (payload && typeof payload === 'object') stats = payload;
      each('stats', payload);
    });

    readCloud();
    drawCloud();
    drawAll();
    load();

    win.brovSettingsShow = (id) => showSection(id);
    win.brovSettingsChanged = () => { load(); };
  }

  return {
    STRINGS, t, LANGUAGES, languageOptions, microphoneOptions, SECTIONS, sectionFor, stepFor,
    failureSentence, themeChoice, themeIsDark, motionLine, PREF_DEFAULTS, pref, previewKinds,
    pageLocale, grouped, countText, shortDay, accountCard, announcementToShow, addWord, bridgeKind, sampleData,
    typingSpeed, hourWorth, speedInput, worthInput, minutesBack, spanParts, money, comparison, homeTiles,
    savedLine, usageMeter, easeOut, dayHeader, rowTime, historyLines, historyHead, keyRow, keyCards, sameChord,
    pageKeyCode, startPage,
  };
});
