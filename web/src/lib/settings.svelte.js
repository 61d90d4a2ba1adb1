// The settings: the three check boxes and the dialog that shows them, the MCP connection to Claude Desktop
// offered in that dialog, and the set-up wizard that a first start opens (it sets the same check boxes).

import * as bridge from './bridge.js';
import { settingsPayload, withStoredSettings } from './setup.js';

/** Asked when a save would restart the engine while the open image holds unsaved erases. */
export const restartQuestion = {
    title: 'Restart the engine?',
    text:
        'Unsaved erases will be lost: changing the GPU setting restarts the engine, which opens the photo again ' +
        'without your erases and their undo history. Save the image first to keep them.',
    go: 'Restart and lose erases',
    stay: 'Keep working',
};

export class Settings {
    useGpu = $state(true);
    shareAnalytics = $state(true);
    autoCheckUpdates = $state(true);
    dialogOpen = $state(false);
    mcpInfo = $state.raw(null);
    mcpMessage = $state('');
    isOnboarded = $state(true);
    wizardOpen = $state(false);
    /** A Save pressed in the dialog waits for the stored settings; the dialog says so meanwhile. */
    saveWaiting = $state(false);
    /** A `get_settings` read is out. */
    readingSettings = false;
    /**
     * Whether the stored settings let the engine use the GPU (an unset or unknown value does): a save that
     * changes it restarts the engine, which drops the open image's erases.
     */
    storedUseGpu = true;
    /**
     * Whether the GPU box decides the engine's device: not when the program runs on the CPU whatever the settings
     * say (ZORVIK_CPU), and then a change of the box reloads nothing and asks nothing.
     */
    gpuSettingApplies = true;

    onboardedAsked = false;
    /**
     * The last `get_settings` read: settles with null once its reply is in the check boxes, or with the text of
     * its rejection. Settings are written only after a read that succeeded, so the page's defaults never
     * overwrite stored values.
     */
    settingsReply = null;
    /** The check boxes as the settings dialog showed them when it opened; Cancel puts them back. */
    settingsAtOpen = null;
    /** The dialog's latest Save while it waits for the stored settings; Cancel or a newer Save drops it. */
    dialogSave = null;

    /** @param {import('./app.svelte.js').AppModel} app */
    constructor(app) {
        this.app = app;
    }

    /** Asks the stored settings at start-up; when they allow it, looks for a newer version too. */
    load() {
        this.readStoredSettings().then((failure) => {
            if (failure === null && this.autoCheckUpdates) this.app.fetchUpdateInfo();
        });
    }

    /** Starts a `get_settings` read (see `settingsReply`) and answers it. */
    readStoredSettings() {
        this.readingSettings = true;
        this.settingsReply = bridge.getSettings().then(
            (stored) => {
                this.readingSettings = false;
                this.storedUseGpu = stored?.gpu !== 'off';
                this.gpuSettingApplies = stored?.gpuSettingApplies !== false;
                this.applySettings(stored);
                return null;
            },
            (err) => {
                this.readingSettings = false;
                return bridge.errorText(err);
            },
        );
        return this.settingsReply;
    }

    /** Takes a `get_settings` reply into the check boxes, keeping those the user already turned off. */
    applySettings(stored) {
        this.setCheckBoxes(withStoredSettings(this.checkBoxValues(), stored));
        // The dialog may have opened before the reply; Cancel then goes back to the stored values too.
        if (this.settingsAtOpen) this.settingsAtOpen = withStoredSettings(this.settingsAtOpen, stored);
    }

    checkBoxValues() {
        return { useGpu: this.useGpu, shareAnalytics: this.shareAnalytics, autoCheckUpdates: this.autoCheckUpdates };
    }

    setCheckBoxes({ useGpu, shareAnalytics, autoCheckUpdates }) {
        this.useGpu = useGpu;
        this.shareAnalytics = shareAnalytics;
        this.autoCheckUpdates = autoCheckUpdates;
    }

    // ---- the dialog ----------------------------------------------------------------------------------------

    /**
     * Writes the three check boxes with `set_settings`; closes the dialog when that succeeds and shows the
     * rejection in the footer otherwise. The boxes hold what is stored only once a `get_settings` reply is in,
     * so the write waits for it (the dialog says so). After a rejected read, a write the user asked for reads
     * once more and, when that fails too, writes nothing and says why in the footer; an automatic write (the
     * wizard finishing by itself) then just writes nothing. `fromDialog`: the dialog's Save, which Cancel and a
     * newer Save drop while it waits.
     */
    async saveSettings({ automatic = false, fromDialog = false } = {}) {
        const save = {};
        const wanted = () => !fromDialog || this.dialogSave === save;
        if (fromDialog) {
            this.dialogSave = save;
            this.saveWaiting = this.readingSettings;
        }
        let failure = this.settingsReply ? await this.settingsReply : null;
        if (failure !== null && !automatic && wanted()) {
            if (fromDialog) this.saveWaiting = true;
            failure = await this.readStoredSettings();
        }
        if (!wanted()) return;
        if (fromDialog) {
            this.dialogSave = null;
            this.saveWaiting = false;
        }
        if (failure !== null) {
            if (!automatic) this.app.setError(`Settings not saved: the stored ones could not be read (${failure}).`);
            return;
        }
        const restarts = this.gpuSettingApplies && this.useGpu !== this.storedUseGpu;
        if (restarts && !(await this.app.confirmLosingErases(restartQuestion))) {
            // Keep working: the engine keeps its device, so the erases stay; the other boxes are saved.
            this.useGpu = this.storedUseGpu;
            this.app.notice =
                'The GPU setting was left as it was, so your erases stay. Save the image before you change it.';
        }
        const payload = settingsPayload(this.checkBoxValues());
        try {
            await bridge.setSettings(payload);
            this.storedUseGpu = payload.gpu !== 'off';
            this.dialogOpen = false;
            this.settingsAtOpen = null;
        } catch (err) {
            this.app.setError(err);
        }
    }

    /** The reactions to an opening of the settings dialog. */
    onSettingsOpened() {
        this.settingsAtOpen = this.checkBoxValues();
        bridge.settingsOpened().catch(() => {});
        this.refreshMcpInfo();
    }

    /** Cancel and the backdrop: close without writing, and put the check boxes back as they were. */
    cancelSettings() {
        if (this.settingsAtOpen) this.setCheckBoxes(this.settingsAtOpen);
        this.closeDialog();
    }

    /** Closes the dialog without writing; a Save that waits for the stored settings is dropped. */
    closeDialog() {
        this.settingsAtOpen = null;
        this.dialogSave = null;
        this.saveWaiting = false;
        this.dialogOpen = false;
    }

    // ---- MCP -------------------------------------------------------------------------------------------------

    async refreshMcpInfo() {
        try {
            this.mcpInfo = await bridge.mcpInfo();
        } catch {
            this.mcpInfo = null;
        }
    }

    async connectClaude() {
        this.mcpMessage = '';
        try {
            await bridge.mcpAddClaude();
        } catch (err) {
            this.mcpMessage = bridge.errorText(err);
            return;
        }
        await this.refreshMcpInfo();
        this.mcpMessage = 'Added. Restart Claude Desktop and the tools appear automatically.';
    }

    async disconnectClaude() {
        this.mcpMessage = '';
        try {
            await bridge.mcpRemoveClaude();
        } catch (err) {
            this.mcpMessage = bridge.errorText(err);
            return;
        }
        await this.refreshMcpInfo();
    }

    /** Copies the MCP snippet with the web view's own clipboard (not the shell's image clipboard). */
    async copyMcpSnippet() {
        const snippet = this.mcpInfo?.snippet;
        if (typeof snippet !== 'string' || snippet === '') return;
        try {
            await navigator.clipboard.writeText(snippet);
            this.mcpMessage = 'Copied.';
        } catch {
            this.mcpMessage = 'Copy failed. Select the snippet text and copy it manually.';
        }
    }

    // ---- the set-up wizard -----------------------------------------------------------------------------------

    /** Asks once whether the user went through the wizard; a rejection reaches the caller. */
    async askOnboarded() {
        if (this.onboardedAsked) return;
        this.onboardedAsked = true;
        this.isOnboarded = await bridge.onboarded();
    }

    /**
     * Opens the set-up wizard on a first start; a user who already has the model is marked onboarded at
     * once and never sees it.
     */
    maybeShowWizard(modelStatus) {
        if (this.isOnboarded || this.wizardOpen || modelStatus === null) return;
        if (modelStatus.installed === true) this.finishSetup({ automatic: true });
        else this.wizardOpen = true;
    }

    /** From the settings dialog: boxes changed there and not saved go back first, or the wizard's Skip saves them. */
    replayWizard() {
        this.cancelSettings();
        this.wizardOpen = true;
    }

    /**
     * Ends the wizard: marks the user as onboarded (a failure is ignored) and writes the settings.
     * `automatic` is the finish that `maybeShowWizard` makes without the user.
     */
    finishSetup({ automatic = false } = {}) {
        this.wizardOpen = false;
        this.isOnboarded = true;
        bridge.setOnboarded(true).catch(() => {});
        this.saveSettings({ automatic });
    }
}
