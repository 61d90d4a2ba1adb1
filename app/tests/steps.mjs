// Steps the program window tests share, taken through the page's own controls.

/** Types text into the prompt field and presses Find as soon as the button takes clicks. */
export async function findByPrompt(w, text) {
    await w.page(`
        const input = document.querySelector('form.prompt input');
        input.value = args[0];
        input.dispatchEvent(new Event('input', { bubbles: true }));`, text);
    await w.waitFor(`
        const find = document.querySelector('form.prompt button');
        if (find.disabled) return false;
        find.click();
        return true;`);
}
