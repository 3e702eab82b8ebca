'use strict';
process.env.TZ = 'UTC';
const test = require('node:test');
const assert = require('node:assert/strict');
const page = require('../../web/settings.js');

const STOPPED = 'Something on this computer stopped the change.';

// ---- texts ----------------------------------------------------------------------------------------

test('a failure becomes one sentence', () => {
  const long = 'x'.repeat(299);
  const cases = [
    ['disk full', 'disk full.'],
    ['  The file is locked  ', 'The file is locked.'],
    ['Nope!', 'Nope!'],
    ['Really?', 'Really?'],
    ['Done.', 'Done.'],
    ['Wait\u2026', 'Wait\u2026.'],
    ['', STOPPED],
    ['   \n', STOPPED],
    [long, `${long}.`],
    ['x'.repeat(300), STOPPED],
    ['y'.repeat(400), STOPPED],
    [` ${long} `, `${long}.`],
    // Length counts characters, not UTF-16 units.
    ['\u{1F600}'.repeat(200), `${'\u{1F600}'.repeat(200)}.`],
    [null, STOPPED], [undefined, STOPPED], [42, STOPPED], [{ message: 'x' }, STOPPED],
    [new Error('boom'), STOPPED], [['a'], STOPPED],
  ];
  for (const [failure, sentence] of cases) assert.equal(page.failureSentence(failure), sentence, String(failure));
});

test('the text table looks keys up, calls functions and answers unknown keys with the key', () => {
  assert.equal(page.t('product'), 'Tolvi');
  assert.equal(page.t('notSaved', 'The volume', 'disk full.'), 'The volume was not saved. disk full. Try again.');
  assert.equal(page.t('readFail', 'Gone.'),
    'Your settings could not be read. Gone. Close this window and open it again from the tray.');
  assert.equal(page.t('micDefault', 'USB'), 'System default (USB)');
  assert.equal(page.t('noSuchKey'), 'noSuchKey');
  assert.equal(page.t('toString'), 'toString');
  assert.equal(page.t('__proto__'), '__proto__');
});

test('the text table holds every key the page uses, in its order', () => {
  const keys = `product home homeLede gainWeek gainNone gainWords gainWorth gainWorthAsk gainWorthSet
    gainWorthLabel gainWorthDone gainBasisLine gainWpmLabel gainAllLine like5 like20 like45 like90 like240
    like480 likeDays stToday stTodayNone stSessions stStreak stDay stStreakStart stStreakKeep stStreakOn
    stWeek stWeekWords stWeekUp stWeekDown stWeekFirst stMin stHours stBest stBestToday stBestNone stWords
    stNext stNextLeft general keys dictation dictionary history appearance about dictionaryLede historyLede
    cancelKey cancelKeyD tryIt tryHold tryTap add wordPh wordRemove wordHas wordsEmptyT histHead
    microphoneD generalLede keysLede dictationLede appearanceLede aboutLede planFree planUsedUp planBrov
    planOpen planPaid upgrade manageBilling updateCard plansSoon planPastDue planEnding planRenews opening
    dismiss usageOf usageOut usageWeek usageOpen usageSaved usageStart usageHow wMinimise wMaximise
    wRestore wClose autostart autostartD autostartMac autostartMacD privacyFact privacyFactD holdKey
    holdKeyD holdKeyDbl change done recordOwn holdKeyLocked toggleKey toggleKeyD recording resetDefault
    useThese keySet undo dblCtrl dblCtrlD powertoys keyBack keyCheckFail keyRecordFail keyTaken pasteKey
    pasteKeyD language languageD polish polishD fillers fillersD saved cloudOff wFillers wVocab microphone
    micDefault micNone historyKeep historyKeepD today yesterday historyDays historyDaysD days1 days7 days30
    histFind histMore histNoMatch histFound historyClear historyOffEmpty historyEmpty copy copied notCopied
    more del deleted notDeleted ax axD axGo theme themeSystem themeLight themeDark sounds soundsD pillPlace
    pillPlaceD pillBottom pillTop volume volumeD restPill restPillD wRestPill preview previewD waylandNote
    axOk axNo wVolume wPill wPreview motion motionD motionSystem motionOnly motionOffOnly motionSysNow
    wMotion updatesD updatesGo updatesChecking linkSite linkPrivacy linkTerms linkContact version signedOut
    signedOutD signIn signInWaiting signOut manage plan signedIn offSelf offOrg acFail acFailWhy retry
    readFail notSaved keysNotKept autoNotChanged updateFail openFail stopped justNow minAgo hAgo
    wMicrophone wLanguage wPolish wSounds wHistory`.split(/\s+/);
  assert.deepEqual(Object.keys(page.STRINGS), keys);
  for (const id of page.SECTIONS) {
    assert.notEqual(page.t(id), id, id);
    assert.notEqual(page.t(`${id}Lede`), `${id}Lede`, id);
  }
});

// ---- lists ----------------------------------------------------------------------------------------

test('the language list: automatic first, then codes the program keeps', () => {
  assert.equal(page.LANGUAGES.length, 28);
  assert.deepEqual(page.LANGUAGES[0], ['', 'Automatic']);
  assert.deepEqual(page.LANGUAGES.map(([code]) => code).join(' '),
    ' en en-GB es fr de it pt pt-BR nl sv pl tr ru uk ar he fa hi bn ur ta te id ja ko zh sw');
  // The program keeps a language of 1 to 16 letters, digits or dashes, and nothing else.
  for (const [code] of page.LANGUAGES.slice(1)) assert.match(code, /^[A-Za-z0-9-]{1,16}$/);
  assert.equal(new Set(page.LANGUAGES.map(([code]) => code)).size, 28);
});

test('the language list shows the saved language, even one it does not offer', () => {
  const cases = [[null, '', 28], [undefined, '', 28], ['pt-BR', 'pt-BR', 28], ['gd', 'gd', 29], [7, '', 28]];
  for (const [saved, selected, count] of cases) {
    const { options, selected: got } = page.languageOptions(saved);
    assert.equal(got, selected, String(saved));
    assert.equal(options.length, count, String(saved));
    assert.ok(options.some((o) => o.value === selected), String(saved));
  }
});

test('the microphone list: the system default named after the first device, then every device', () => {
  const cases = [
    [[], null, ['No microphone found'], ''],
    [undefined, null, ['No microphone found'], ''],
    [['default', 'USB mic'], null, ['System default (default)', 'default', 'USB mic'], ''],
    [['default', 'USB mic'], 'USB mic', ['System default (default)', 'default', 'USB mic'], 'USB mic'],
    // A saved device that is not plugged in stays listed so the list shows what is saved.
    [['default'], 'Headset', ['System default (default)', 'default', 'Headset'], 'Headset'],
    [['default', 7, null], null, ['System default (default)', 'default'], ''],
  ];
  for (const [names, saved, labels, selected] of cases) {
    const out = page.microphoneOptions(names, saved);
    assert.deepEqual(out.options.map((o) => o.label), labels, JSON.stringify([names, saved]));
    assert.equal(out.options[0].value, '');
    assert.equal(out.selected, selected);
  }
});

// ---- sections and keys ----------------------------------------------------------------------------

test('a fragment names its section, anything else is home', () => {
  const cases = [['', 'home'], ['#', 'home'], ['#keys', 'keys'], ['keys', 'keys'], ['#about', 'about'],
    ['#nope', 'home'], ['#KEYS', 'home'], ['#general%20', 'home'], ['#__proto__', 'home'],
    ['#constructor', 'home'], ['#%E0%A4', 'home'], [null, 'home'], [undefined, 'home']];
  for (const [fragment, section] of cases) assert.equal(page.sectionFor(fragment), section, String(fragment));
  assert.deepEqual(page.SECTIONS, ['home', 'general', 'keys', 'dictation', 'dictionary', 'history',
    'appearance', 'about']);
});

test('the arrow keys, Home and End move through the tabs and wrap', () => {
  const cases = [['ArrowDown', 0, 1], ['ArrowRight', 6, 7], ['ArrowDown', 7, 0], ['ArrowUp', 0, 7],
    ['ArrowLeft', 3, 2], ['Home', 5, 0], ['End', 2, 7], ['Enter', 2, null], ['a', 2, null]];
  for (const [key, at, next] of cases) assert.equal(page.stepFor(key, at, 8), next, `${key} ${at}`);
});

// ---- theme, motion and previews -------------------------------------------------------------------

test('the theme: the address first, then the stored choice, then the system', () => {
  const cases = [
    ['dark', 'light', false, 'dark', true], [null, 'light', true, 'light', false],
    [null, 'dark', false, 'dark', true], [null, null, true, 'system', true], [null, null, false, 'system', false],
    ['bogus', 'dark', false, 'dark', true], ['', null, true, 'system', true], ['system', 'dark', false, 'system', false],
  ];
  for (const [param, stored, system, choice, dark] of cases) {
    assert.equal(page.themeChoice(param, stored), choice, JSON.stringify([param, stored]));
    assert.equal(page.themeIsDark(choice, system), dark, JSON.stringify([param, stored, system]));
  }
});

test('the motion line tells what the system says only under System', () => {
  const cases = [['system', true, 'Words fade in place, not fly. System: on.'],
    ['system', false, 'Words fade in place, not fly. System: off.'],
    [undefined, false, 'Words fade in place, not fly. System: off.'],
    ['on', true, 'Words fade in place, not fly.'], ['off', false, 'Words fade in place, not fly.']];
  for (const [motion, reduced, line] of cases) assert.equal(page.motionLine(motion, reduced), line);
});

test('a saved change previews the pill for what it touched', () => {
  const on = { sounds: true };
  const off = { sounds: false };
  const cases = [
    [{ pillTop: true }, on, ['position']],
    [{ sounds: false }, off, []],
    [{ sounds: true }, on, ['sound']],
    [{ volume: 40 }, on, ['sound']],
    [{ volume: 40 }, off, []],
    [{ volume: 40 }, {}, ['sound']],
    [{ preview: false }, on, ['words']],
    [{ motion: 'on' }, on, ['motion']],
    [{ restingPill: false }, on, []],
    [{ language: 'de' }, on, []],
    [{ microphone: null }, on, []],
  ];
  for (const [change, after, kinds] of cases) {
    assert.deepEqual(page.previewKinds(change, Object.assign({}, after, change)), kinds, JSON.stringify(change));
  }
});

// ---- number and day forms -------------------------------------------------------------------------

test('counts are grouped, and compact from 100,000 up', () => {
  const cases = [[0, 'en-US', '0'], [999, 'en-US', '999'], [5000, 'en-US', '5,000'], [99999, 'en-US', '99,999'],
    [100000, 'en-US', '100K'], [128400, 'en-US', '128K'], [1234567, 'en-US', '1.2M'], [1250000, 'en-US', '1.3M'],
    [15500000, 'en-US', '16M'], [5000, 'de-DE', '5.000'],
    [5000, 'not a locale!', page.grouped(5000, undefined)]];
  for (const [n, locale, text] of cases) assert.equal(page.countText(n, locale), text, `${n} ${locale}`);
  assert.equal(page.countText(250000, 'en-US', 1000000), '250,000');
});

test('a system locale the engine does not know counts as none', () => {
  const cases = [['en-GB', 'en-GB'], ['de', 'de'], ['C', undefined], ['', undefined],
    [undefined, undefined], ['en_US', undefined]];
  for (const [language, locale] of cases) assert.equal(page.pageLocale(language), locale, String(language));
  // Nothing the page writes throws for such a locale.
  const c = page.accountCard(view({ words: { used: 1, limit: 2000, resetsAt: Date.UTC(2030, 0, 1, 12) } }), 'C');
  assert.match(c.line.text, /^2.000 words every week\. Starts again .+\.$/);
  assert.equal(c.avatar, 'S');
});

// A day as the locale writes it short: its words and numbers in order, whatever the punctuation
// between them (ICU builds differ there: "Tue 1 Jan" or "Tue, 1 Jan").
const dayParts = (text) => String(text).split(/[^\p{L}\p{N}]+/u).filter(Boolean);

test('a day is written short: weekday, day and month, in the locale\'s order', () => {
  const jan1 = Date.UTC(2030, 0, 1, 12);
  const cases = [[jan1, 'en-GB', ['Tue', '1', 'Jan']], ['2030-01-01T12:00:00Z', 'en-US', ['Tue', 'Jan', '1']],
    [jan1, 'de', ['Di', '1', 'Jan']], [Date.UTC(2030, 0, 4, 12), 'en-GB', ['Fri', '4', 'Jan']]];
  for (const [day, locale, parts] of cases) {
    const text = page.shortDay(day, locale);
    assert.deepEqual(dayParts(text), parts, `${locale}: ${text}`);
    assert.doesNotMatch(text, /\d{4}|:/, 'no year, no time');
  }
  for (const bad of [null, undefined, '', 'soon', NaN, {}]) assert.equal(page.shortDay(bad, 'en-GB'), null);
});

// ---- the account card -----------------------------------------------------------------------------

const RESET = Date.UTC(2030, 0, 1, 12);
// The day as this engine writes it (its rule is tested above).
const TUE_1_JAN = page.shortDay(RESET, 'en-GB');
const FRI_4_JAN = page.shortDay(Date.UTC(2030, 0, 4, 12), 'en-GB');
const view = (over) => Object.assign({
  signedIn: true, email: 'sam@example.com', plan: 'Pro', words: null, off: null, limited: true, planId: 'pro',
  status: 'active', renewsAt: null, ending: null, plansOpen: true, managed: null, announcement: null,
  offline: false,
}, over);
const card = (over) => page.accountCard(view(over), 'en-GB');

test('the account card follows its rules in order', () => {
  const cases = [
    ['free, plans closed: no action, the line says plans open soon',
      { plan: 'Free', planId: 'free', plansOpen: false, words: { used: 10, limit: 2000, resetsAt: RESET } },
      { action: null, line: `2,000 words every week. Starts again ${TUE_1_JAN}. Plans open soon.`, chip: 'Free plan' }],
    ['free with plans open: upgrade',
      { plan: 'Free', planId: 'free', words: { used: 10, limit: 2000 } },
      { action: ['checkout', 'Upgrade', true], line: '2,000 words every week.' }],
    ['no limit: a plain count, "Unlimited", no bar',
      { limited: false, plan: null, planId: 'team', words: { used: 1234 } },
      { action: ['account', 'Manage plan', false], line: 'No weekly limit on your account.', chip: 'Unlimited',
        meter: null, countOnly: 1234 }],
    ['no limit and no used count: zero',
      { limited: false, words: {} }, { countOnly: 0, chip: 'Unlimited' }],
    ['a "free" plan without a limit is not free',
      { limited: false, plan: null, planId: 'free', words: { used: 5 } }, { action: ['account', 'Manage plan', false] }],
    ['past due: update the card, an alert line',
      { status: 'past_due', managed: true, words: { used: 1, limit: 10 } },
      { action: ['portal', 'Update card', true], line: 'Your last payment failed. Update your card to keep your plan.', alert: true }],
    ['managed: billing portal', { managed: true }, { action: ['portal', 'Manage billing', false] }],
    ['free by its label without a plan id', { planId: null, plan: 'Free trial', plansOpen: false }, { action: null }],
    ['an empty plan id is still a plan id', { planId: '', plan: 'Free' }, { action: ['account', 'Manage plan', false] }],
    ['all words used',
      { words: { used: 2500, limit: 2000, resetsAt: RESET } },
      { line: `You have used this week's words. They start again ${TUE_1_JAN}.`, meter: { used: 2000, limit: 2000 } }],
    ['all words used, no reset day', { words: { used: 2000, limit: 2000 } }, { line: 'You have used this week\'s words.' }],
    ['a zero limit is no limit', { words: { used: 5, limit: 0 } }, { meter: null, line: 'Your words come back on the 1st of each month.' }],
    ['ending', { ending: true, renewsAt: RESET }, { line: `Your plan runs until ${TUE_1_JAN}.` }],
    ['renewing', { renewsAt: RESET }, { line: `Words come back on the 1st of each month. Renews ${TUE_1_JAN}.` }],
    ['a plan and nothing else', {}, { line: 'Your words come back on the 1st of each month.' }],
    ['nothing at all', { plan: null, planId: null }, { line: null, chip: null }],
    ['turned off by the user', { off: 'self_off' }, { off: 'Dictation is off. You turned it off in your account.' }],
    ['turned off by the organisation', { off: 'org_off' },
      { off: 'Dictation is off. Your organization turned it off. Ask your admin.' }],
    ['no e-mail', { email: null }, { avatar: 'T', name: 'Signed in' }],
    ['the avatar is the first character upper-cased', { email: 'émile@example.com' }, { avatar: 'É' }],
    ['a character outside the first plane stays whole', { email: '\u{1D4B6}x@example.com' }, { avatar: '\u{1D4B6}' }],
  ];
  for (const [name, over, want] of cases) {
    const got = card(over);
    assert.equal(got.signedIn, true, name);
    if ('action' in want) {
      assert.deepEqual(got.action && [got.action.what, got.action.label, got.action.primary], want.action, name);
    }
    if ('line' in want) assert.equal(got.line ? got.line.text : null, want.line, name);
    if ('alert' in want) assert.equal(got.line.alert, want.alert, name);
    for (const key of ['chip', 'meter', 'countOnly', 'off', 'avatar', 'name']) {
      if (key in want) assert.deepEqual(got[key], want[key], `${name}: ${key}`);
    }
  }
});

test('a signed-out or missing view draws the signed-out card', () => {
  for (const v of [null, undefined, {}, { signedIn: false, email: 'x' }, { signedIn: 'yes' }]) {
    assert.deepEqual(page.accountCard(v, 'en-GB'), { signedIn: false });
  }
});

test('an announcement shows unless empty or dismissed', () => {
  const cases = [[' News ', null, 'News'], ['News', 'News', null], [' News ', 'News', null], ['', null, null],
    ['   ', null, null], [null, null, null], [5, null, null], ['Newer', 'News', 'Newer']];
  for (const [text, dismissed, shown] of cases) {
    assert.equal(page.announcementToShow({ announcement: text }, dismissed), shown, JSON.stringify([text, dismissed]));
  }
  assert.equal(page.announcementToShow(null, null), null);
});

test('adding a word: trimmed, once whatever its case', () => {
  const cases = [
    [['Tolvi'], '  Kubernetes ', { list: ['Tolvi', 'Kubernetes'] }],
    [['Tolvi'], 'TOLVI', { note: 'That one is already here.', bad: true }],
    [['Tolvi'], '   ', null],
    [['Tolvi'], '', null],
    [null, 'x', { list: ['x'] }],
    [['Tolvi', 3], 'y', { list: ['Tolvi', 3, 'y'] }],
  ];
  for (const [list, text, out] of cases) assert.deepEqual(page.addWord(list, text), out, JSON.stringify([list, text]));
});

// ---- the bridge -----------------------------------------------------------------------------------

test('sample answers only outside the program', () => {
  const cases = [['tolvi:', true, 'program'], ['file:', true, 'program'], ['tolvi:', false, 'missing'],
    ['file:', false, 'sample'], ['http:', false, 'sample'], ['https:', false, 'sample']];
  for (const [protocol, bridge, kind] of cases) assert.equal(page.bridgeKind(protocol, bridge), kind, protocol);
});

test('the sample picks its account from the address', () => {
  const now = Date.UTC(2030, 0, 1, 12);
  const sample = (query) => page.sampleData(new URLSearchParams(query), now);
  assert.equal(page.accountCard(sample('').answers.settings_account, 'en-GB').line.text,
    `2,000 words every week. Starts again ${FRI_4_JAN}.`);
  assert.equal(page.accountCard(sample('sample=full').answers.settings_account, 'en-GB').line.text,
    `You have used this week's words. They start again ${FRI_4_JAN}.`);
  assert.equal(sample('sample=signed-out').answers.settings_account.signedIn, false);
  assert.equal(sample('sample=error').kind, 'error');
  assert.equal(sample('os=mac').answers.settings_state.os, 'mac');
  assert.equal(sample('maxed=1').maximised, true);
  assert.equal(sample('').maximised, false);
  assert.equal(sample('').answers.history_page.items.length, 7);
  assert.equal(sample('').answers.stats_get.week.length, 7);
});
