// The settings: the three check boxes and the dialog that shows them, the MCP connection to Claude Desktop
// offered in that dialog, and the set-up wizard that a first start opens (it sets the same check boxes).

import * as bridge from './bridge.js';
import { settingsPayload } from './setup.js';

export class Settings {
    useGpu = $state(true);
    shareAnalytics = $state(true);
    autoCheckUpdates = $state(true);
    dialogOpen = $state(false);
    mcpInfo = $state.raw(null);
    mcpMessage = $state('');
    isOnboarded = $state(true);
    wizardOpen = $state(false);

    onboardedAsked = false;
    /**
     * Settles when the start-up's `get_settings` reply is in: true when it was applied, false when it was
     * rejected. Settings are written only after it, so the page's defaults never overwrite stored values.
     */
    settingsReply = null;
    /** The check boxes as the settings dialog showed them when it opened; Cancel puts them back. */
    settingsAtOpen = null;

    /** @param {import('./app.svelte.js').AppModel} app */
    constructor(app) {
        this.app = app;
    }

    /** Asks the stored settings once, at start-up; when they allow it, looks for a newer version too. */
    load() {
        this.settingsReply = bridge.getSettings().then(
            (settings) => {
                this.applySettings(settings);
                if (this.autoCheckUpdates) this.app.fetchUpdateInfo();
                return true;
            },
            () => false,
        );
    }

    /** Takes the check boxes from a `get_settings` reply; an absent or null key counts as on. */
    applySettings(settings) {
        this.useGpu = settings?.gpu !== 'off';
        this.shareAnalytics = settings?.analytics !== false;
        this.autoCheckUpdates = settings?.checkUpdates !== false;
    }

    checkBoxValues() {
        return { useGpu: this.useGpu, shareAnalytics: this.shareAnalytics, autoCheckUpdates: this.autoCheckUpdates };
    }

    // ---- the dialog ----------------------------------------------------------------------------------------

    /**
     * Writes the three check boxes with `set_settings`; closes the dialog when that succeeds and shows the
     * rejection in the footer otherwise. Waits for the start-up's settings reply first; when that reply was
     * rejected, an automatic write (the wizard finishing by itself) writes nothing, since the check boxes
     * then hold defaults and not what is stored.
     */
    async saveSettings({ automatic = false } = {}) {
        const applied = this.settingsReply ? await this.settingsReply : true;
        if (!applied && automatic) return;
        try {
            await bridge.setSettings(settingsPayload(this.checkBoxValues()));
            this.dialogOpen = false;
            this.settingsAtOpen = null;
        } catch (err) {
            this.app.setError(err);
        }
    }

    /** The reactions to an opening of the settings dialog. */
    onSettingsOpened() {
        const opened = this.checkBoxValues();
        this.settingsAtOpen = opened;
        // Stored settings that arrive while the dialog is open are what Cancel goes back to.
        this.settingsReply?.then((applied) => {
            if (applied && this.settingsAtOpen === opened) this.settingsAtOpen = this.checkBoxValues();
        });
        bridge.settingsOpened().catch(() => {});
        this.refreshMcpInfo();
    }

    /** Cancel and the backdrop: close without writing, and put the check boxes back as they were. */
    cancelSettings() {
        const before = this.settingsAtOpen;
        if (before) {
            this.useGpu = before.useGpu;
            this.shareAnalytics = before.shareAnalytics;
            this.autoCheckUpdates = before.autoCheckUpdates;
        }
        this.settingsAtOpen = null;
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

    replayWizard() {
        this.settingsAtOpen = null;
        this.dialogOpen = false;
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
