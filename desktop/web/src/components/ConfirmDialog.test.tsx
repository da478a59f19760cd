import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { ConfirmDialog, type ConfirmDialogProps } from './ConfirmDialog';

function renderDialog(overrides: Partial<ConfirmDialogProps> = {}) {
  const onConfirm = vi.fn();
  const onCancel = vi.fn();
  render(
    <ConfirmDialog
      title="Delete the key?"
      description="The stored key is removed."
      confirmLabel="Delete"
      cancelLabel="Cancel"
      danger={false}
      onConfirm={onConfirm}
      onCancel={onCancel}
      {...overrides}
    />,
  );
  return { onConfirm, onCancel };
}

describe('ConfirmDialog', () => {
  it('is named by its title, described by its description and starts on cancel', () => {
    renderDialog();
    const dialog = screen.getByRole('dialog', { name: 'Delete the key?' });
    expect(dialog).toHaveAccessibleDescription('The stored key is removed.');
    expect(dialog).toHaveClass('danger-dialog', 'confirm-dialog');
    expect(screen.getByRole('button', { name: 'Cancel' })).toHaveFocus();
    expect(screen.getByRole('button', { name: 'Delete' })).toHaveClass('control-button');
  });

  it('drops confirm-dialog and marks the confirm button for a danger confirmation', () => {
    renderDialog({ danger: true });
    expect(screen.getByRole('dialog')).not.toHaveClass('confirm-dialog');
    expect(screen.getByRole('button', { name: 'Delete' })).toHaveClass('control-button--danger');
  });

  it('keeps the focus between its two buttons', async () => {
    const user = userEvent.setup();
    renderDialog({ notes: 'line one\nline two' });
    await user.tab({ shift: true });
    expect(screen.getByRole('button', { name: 'Delete' })).toHaveFocus();
    await user.tab();
    expect(screen.getByRole('button', { name: 'Cancel' })).toHaveFocus();
  });

  it.each([
    ['Escape', async (user: ReturnType<typeof userEvent.setup>) => user.keyboard('{Escape}')],
    ['the cancel button', async (user: ReturnType<typeof userEvent.setup>) => user.click(screen.getByRole('button', { name: 'Cancel' }))],
    [
      'a press on the backdrop',
      async (user: ReturnType<typeof userEvent.setup>) => user.click(document.querySelector('.dialog-backdrop') as HTMLElement),
    ],
  ])('cancels on %s', async (_name, act) => {
    const user = userEvent.setup();
    const { onCancel, onConfirm } = renderDialog();
    await act(user);
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(onConfirm).not.toHaveBeenCalled();
  });

  it('does not cancel on a press inside the dialog and confirms on its button', async () => {
    const user = userEvent.setup();
    const { onCancel, onConfirm } = renderDialog({ notes: 'notes' });
    await user.click(screen.getByText('The stored key is removed.'));
    await user.click(screen.getByRole('button', { name: 'Delete' }));
    expect(onCancel).not.toHaveBeenCalled();
    expect(onConfirm).toHaveBeenCalledTimes(1);
  });
});
