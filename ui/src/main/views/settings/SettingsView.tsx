import { Mic } from 'lucide-preact';
import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useMemo, useState } from 'preact/hooks';
import * as commands from '../../../core/commands';
import { errorText } from '../../../core/errorText';
import type { InputDevice, Settings } from '../../../core/types';
import { DesktopShortcutPanel } from '../../components/DesktopShortcutPanel';
import { DesktopBindingHelp, ShortcutNotice, ShortcutTrigger } from '../../components/ShortcutNotice';
import { ViewFrame } from '../../components/ViewFrame';
import { desktopShortcutOffered, noGlobalShortcuts, shortcutRefused } from '../../keyBindings';
import { useAppState, useAppStore } from '../../useAppState';
import { useDesktopShortcut } from '../../useDesktopShortcut';
import { useForceRender } from '../../useForceRender';
import { useLoadGuard } from '../../useLoadGuard';
import { useReportError } from '../../useReportError';
import { HotkeyControl } from './HotkeyControl';
import { levelPercent } from './level';
import { TypingStatusLine } from './TypingStatusLine';
import { createWriteQueue } from './writeQueue';

const CLOUD_LANGUAGES: ReadonlyArray<[string, string]> = [
  ['auto', 'Auto-detect'],
  ['en', 'English'],
  ['es', 'Spanish'],
  ['fr', 'French'],
  ['de', 'German'],
  ['pt', 'Portuguese'],
  ['zh', 'Chinese'],
  ['ja', 'Japanese'],
  ['hi', 'Hindi'],
  ['ar', 'Arabic'],
  ['ko', 'Korean'],
  ['it', 'Italian'],
  ['nl', 'Dutch'],
  ['ru', 'Russian'],
];

const HOTKEY_MODES: ReadonlyArray<[string, string]> = [
  ['ptt', 'Hold to talk'],
  ['toggle', 'Toggle on / off'],
];

const ENGINES = [
  { engine: 'local', title: 'On-device', description: 'Offline, private, English.' },
  { engine: 'cloud', title: 'Cloud', description: '99+ languages.' },
] as const;

// Where the overlay shows while a dictation runs; the core reads any other
// stored value as the bottom.
const OVERLAY_POSITIONS: ReadonlyArray<[string, string]> = [
  ['bottom', 'Bottom of the screen'],
  ['top', 'Top of the screen'],
];

// How a dictation reaches the focused application.
const INSERT_METHODS: ReadonlyArray<[string, string]> = [
  ['auto', 'Automatic: type plain text, paste the rest'],
  ['type', 'Always type'],
  ['paste', 'Always paste'],
];

const PASTE_SHORTCUTS: ReadonlyArray<[string, string]> = [
  ['ctrl-v', 'Ctrl+V'],
  ['ctrl-shift-v', 'Ctrl+Shift+V (terminals)'],
];

type BehaviorKey = 'autoInject' | 'playSounds' | 'launchAtLogin' | 'fastShortDictations' | 'showLiveText';

// `absent`: what a record from a core that predates the setting means.
const BEHAVIORS: ReadonlyArray<{
  key: BehaviorKey;
  label: string;
  description?: string;
  testId: string;
  absent?: boolean;
}> = [
  {
    key: 'autoInject',
    label: 'Type results into the active app',
    description: 'When off, results are only saved to history. You can copy them manually.',
    testId: 'settings-auto-inject',
  },
  { key: 'playSounds', label: 'Play start / stop sounds', testId: 'settings-play-sounds' },
  { key: 'launchAtLogin', label: 'Launch Murmurly at login', testId: 'settings-launch-at-login' },
  {
    key: 'fastShortDictations',
    label: 'Fast mode for short dictations (experimental)',
    description: 'On-device engine: reads only as much audio as you spoke, so short dictations finish sooner.',
    testId: 'settings-fast-short-dictations',
  },
  {
    key: 'showLiveText',
    label: 'Show the words in the overlay while you speak',
    description: 'Long dictations are recognised at your pauses either way; this only shows the text so far.',
    testId: 'settings-show-live-text',
    absent: true,
  },
];

function Section(props: { id: string; title: string; description?: string; children: ComponentChildren }) {
  return (
    <section class="settings-section" aria-labelledby={props.id}>
      <h2 class="settings-section__title" id={props.id}>
        {props.title}
      </h2>
      {props.description && <p class="settings-section__description">{props.description}</p>}
      <div class="card settings-section__card">{props.children}</div>
    </section>
  );
}

/** The device choices; a saved device that is not connected stays listed so the select shows it. */
function deviceOptions(devices: InputDevice[], saved: string | null) {
  const options = devices.map((device) => ({
    value: device.name,
    label: device.isDefault ? `${device.name} (default)` : device.name,
  }));
  if (saved && !devices.some((device) => device.name === saved)) options.push({ value: saved, label: saved });
  return options;
}

export function SettingsView() {
  const store = useAppStore();
  const settings = useAppState((state) => state.settings) as Settings;
  const shortcut = useAppState((state) => state.shortcut);
  const [desktopShortcut, setDesktopShortcut] = useDesktopShortcut();
  const reportError = useReportError();
  const forceRender = useForceRender();
  const [devices, setDevices] = useState<InputDevice[]>([]);
  const [level, setLevel] = useState<number | null>(null);
  const beginTest = useLoadGuard();
  const inTurn = useMemo(createWriteQueue, []);

  useEffect(() => {
    let shown = true;
    // A failing list leaves "System default" as the only choice, without a toast.
    commands.listInputDevices().then(
      (list) => shown && setDevices(list),
      () => undefined,
    );
    return () => {
      shown = false;
    };
  }, []);

  // Each write builds its record when its turn comes (see writeQueue).
  const save = (changes: Partial<Settings>) =>
    inTurn(async () => {
      const current = store.get().settings;
      if (!current) return;
      await commands
        .updateSettings({ ...current, ...changes })
        .then(store.setSettings, reportError)
        .finally(forceRender);
    });

  // Where the desktop gives no global shortcut but has shortcuts of its own that Murmurly
  // adds, the keys chosen here are those of the desktop's shortcut: saved, and given to it.
  const keysForTheDesktop = desktopShortcutOffered(shortcut, desktopShortcut) && noGlobalShortcuts(shortcut);
  const desktopShortcutAdded = desktopShortcut?.added ?? false;
  const changeBinding = useCallback(
    (binding: string) =>
      inTurn(() => {
        const current = store.get().settings;
        const mode = current?.hotkeyMode ?? 'ptt';
        const change =
          keysForTheDesktop && current
            ? (desktopShortcutAdded
                ? commands.addDesktopShortcut(binding).then(setDesktopShortcut)
                : Promise.resolve()
              ).then(() => commands.updateSettings({ ...current, hotkeyBinding: binding }))
            : commands.setBinding(binding, mode).then(commands.getSettings);
        return change
          .then(store.setSettings)
          .catch((failure: unknown) => store.showToast('error', `Hotkey not accepted: ${errorText(failure)}`));
      }),
    [store, inTurn, keysForTheDesktop, desktopShortcutAdded, setDesktopShortcut],
  );

  const changeMode = (mode: string) =>
    inTurn(() =>
      commands
        .setBinding(store.get().settings?.hotkeyBinding ?? settings.hotkeyBinding, mode)
        .then(commands.getSettings)
        .then(store.setSettings, reportError)
        .finally(forceRender),
    );

  const testMicrophone = () => {
    setLevel(null);
    const current = beginTest();
    commands.testMicrophone(settings.inputDevice || null).then(
      (peak) => current() && setLevel(peak),
      (failure: unknown) => current() && reportError(failure),
    );
  };

  return (
    <ViewFrame title="Settings" width="narrow" testId="view-settings">
      <Section id="settings-engine-heading" title="Engine" description="Where speech is transcribed.">
        <div class="engine-options" role="group" aria-labelledby="settings-engine-heading">
          {ENGINES.map(({ engine, title, description }) => (
            <button
              key={engine}
              type="button"
              class={`option-card${settings.engine === engine ? ' option-card--selected' : ''}`}
              aria-pressed={settings.engine === engine}
              data-testid={`settings-engine-${engine}`}
              onClick={() => save({ engine })}
            >
              <span class="option-card__title">{title}</span>
              <span class="option-card__description">{description}</span>
            </button>
          ))}
        </div>
        {settings.engine === 'cloud' && (
          <div class="field">
            <label class="field-label" for="settings-language">
              Language
            </label>
            <select
              id="settings-language"
              class="select"
              data-testid="settings-language"
              value={settings.cloudLanguage}
              onChange={(event) => save({ cloudLanguage: event.currentTarget.value })}
            >
              {CLOUD_LANGUAGES.map(([value, label]) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </select>
          </div>
        )}
      </Section>

      <Section id="settings-hotkey-heading" title="Hotkey" description="What triggers capture.">
        <div class="hotkey-row">
          <HotkeyControl
            binding={settings.hotkeyBinding}
            labelledBy="settings-hotkey-heading"
            onShortcut={changeBinding}
          />
          <select
            class="select hotkey-row__mode"
            aria-label="Hotkey mode"
            data-testid="settings-hotkey-mode"
            value={settings.hotkeyMode}
            onChange={(event) => changeMode(event.currentTarget.value)}
          >
            {HOTKEY_MODES.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </div>
        {shortcut && shortcutRefused(shortcut) && (
          <>
            <ShortcutNotice status={shortcut} testId="settings-shortcut-notice" />
            {!noGlobalShortcuts(shortcut) && (
              <p class="settings-hint" data-testid="settings-shortcut-advice">
                Choose another key above: click the shortcut and press the keys you want.
              </p>
            )}
            {desktopShortcut && desktopShortcutOffered(shortcut, desktopShortcut) && (
              <DesktopShortcutPanel
                status={desktopShortcut}
                binding={settings.hotkeyBinding}
                onChange={setDesktopShortcut}
              />
            )}
            <DesktopBindingHelp />
          </>
        )}
        {desktopShortcut && desktopShortcut.added && !(shortcut && shortcutRefused(shortcut)) && (
          <DesktopShortcutPanel status={desktopShortcut} binding={settings.hotkeyBinding} onChange={setDesktopShortcut} />
        )}
        {shortcut && shortcut.active && shortcut.trigger && (
          <ShortcutTrigger trigger={shortcut.trigger} testId="settings-shortcut-trigger" />
        )}
        <TypingStatusLine />
      </Section>

      <Section
        id="settings-insert-heading"
        title="Text entry"
        description="How dictations reach the application you are typing in."
      >
        <div class="field">
          <label class="field-label" for="settings-insert-method">
            Insert text by
          </label>
          <select
            id="settings-insert-method"
            class="select"
            data-testid="settings-insert-method"
            value={settings.insertMethod ?? 'auto'}
            onChange={(event) => save({ insertMethod: event.currentTarget.value })}
          >
            {INSERT_METHODS.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
          <p class="settings-hint" data-testid="settings-insert-hint">
            Pasting goes through the clipboard and puts its earlier content back. Choose “Always paste” if your
            keyboard layout has no Latin letters.
          </p>
        </div>
        <div class="field">
          <label class="field-label" for="settings-paste-shortcut">
            Paste shortcut
          </label>
          <select
            id="settings-paste-shortcut"
            class="select"
            data-testid="settings-paste-shortcut"
            value={settings.pasteShortcut ?? 'ctrl-v'}
            onChange={(event) => save({ pasteShortcut: event.currentTarget.value })}
          >
            {PASTE_SHORTCUTS.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </div>
      </Section>

      <Section id="settings-microphone-heading" title="Microphone" description="Input device used for capture.">
        <div class="microphone-row">
          <select
            class="select microphone-row__select"
            aria-labelledby="settings-microphone-heading"
            data-testid="settings-microphone"
            value={settings.inputDevice ?? ''}
            onChange={(event) => save({ inputDevice: event.currentTarget.value || null })}
          >
            <option value="">System default</option>
            {deviceOptions(devices, settings.inputDevice).map((option, index) => (
              // Two devices may share a name.
              <option key={`${index}:${option.value}`} value={option.value}>
                {option.label}
              </option>
            ))}
          </select>
          <button
            type="button"
            class="btn btn--secondary"
            aria-label="Test microphone"
            data-testid="settings-mic-test"
            onClick={testMicrophone}
          >
            <Mic size={14} /> Test
          </button>
        </div>
        {level !== null && (
          <div
            class="level-meter"
            role="meter"
            aria-label="Microphone level"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={Math.round(levelPercent(level))}
            data-testid="settings-mic-level"
            data-level={String(level)}
          >
            <div class="level-meter__fill" style={{ width: `${levelPercent(level)}%` }} />
          </div>
        )}
      </Section>

      <Section id="settings-behavior-heading" title="Behavior">
        {BEHAVIORS.map(({ key, label, description, testId, absent }) => (
          <label key={key} class="check-row">
            <input
              type="checkbox"
              class="checkbox"
              data-testid={testId}
              checked={settings[key] ?? absent ?? false}
              onChange={(event) => save({ [key]: event.currentTarget.checked })}
            />
            <span class="check-row__text">
              <span class="check-row__label">{label}</span>
              {description && <span class="check-row__description">{description}</span>}
            </span>
          </label>
        ))}
        <div class="field">
          <label class="field-label" for="settings-overlay-position">
            Overlay position
          </label>
          <select
            id="settings-overlay-position"
            class="select"
            data-testid="settings-overlay-position"
            value={settings.overlayPosition === 'top' ? 'top' : 'bottom'}
            onChange={(event) => save({ overlayPosition: event.currentTarget.value })}
          >
            {OVERLAY_POSITIONS.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </div>
      </Section>
    </ViewFrame>
  );
}
