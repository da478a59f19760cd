import {
  useEffect,
  useLayoutEffect,
  useRef,
  type ClipboardEvent,
  type DragEvent,
  type KeyboardEvent,
  type ReactNode,
} from 'react';
import { STARTER_PICTURES, type StarterPicture } from '@/assets/starterPictures';
import { WithAddresses } from '@/components/Address';
import { ConfirmDialog } from '@/components/ConfirmDialog';
import type { DesktopApi } from '@/lib/bridge/desktopApi';
import type { WorkbenchReadiness } from '@/lib/bridge/types';
import { addTexts } from '@/lib/i18n/dictionaries';
import { imagesTexts } from '@/lib/i18n/families/images';
import { useLanguage } from '@/lib/i18n/LanguageProvider';
import { useWorkbench, type ImageFile } from '../useWorkbench';
import {
  assetAddress,
  BLOCKING_REASON_KEYS,
  conversationsOf,
  displayTitle,
  editWarningShown,
  errorKeyOf,
  findAsset,
  isBlocking,
  jobsOf,
  jobStatusKey,
  pageReason,
  progressKey,
  SIZE_LABEL_KEYS,
  SIZES,
  threadOf,
  timeLabel,
  type Conversation,
  type ImageJob,
  type Message,
} from '../workbenchRules';
import { ImageIcon } from './ImageIcon';

// This section's texts come in its own chunk, added before it first draws.
addTexts(imagesTexts);

export interface ImagesSectionProps {
  readonly api: DesktopApi;
}

const STARTERS: ReadonlyArray<{ readonly key: string; readonly picture: StarterPicture }> = [
  { key: 'images.chip.arch', picture: 'arch' },
  { key: 'images.chip.cicd', picture: 'cicd' },
  { key: 'images.chip.aiPair', picture: 'aiPair' },
];
const TEXT_BOX_MAX_HEIGHT = 160;

function firstImage(files: FileList | null | undefined): ImageFile | null {
  const list = files === null || files === undefined ? [] : Array.from(files);
  return list.find((file) => file.type.startsWith('image/')) ?? null;
}

export function ImagesSection({ api }: ImagesSectionProps) {
  const { t, language } = useLanguage();
  const workbench = useWorkbench(api);
  const { state, conversation, draft, busy, canSubmit, actions } = workbench;
  const { list, readiness } = state;
  const thread = threadOf(list);
  const landing = thread.length === 0 && !busy && state.pendingText === '';
  const reason = pageReason(readiness, conversation, busy);
  const blocking = isBlocking(reason);
  const warning = editWarningShown(list, draft, readiness, language);
  const textBox = useRef<HTMLTextAreaElement>(null);
  const well = useRef<HTMLDivElement>(null);
  const untitled = t('images.untitled');
  const titleOf = (entry: Conversation | null) => displayTitle(entry) ?? untitled;

  useLayoutEffect(() => {
    const box = textBox.current;
    if (box === null) return;
    box.style.height = 'auto';
    box.style.height = `${Math.min(box.scrollHeight, TEXT_BOX_MAX_HEIGHT)}px`;
  }, [draft.text, landing]);

  useEffect(() => {
    const node = well.current;
    if (node !== null) node.scrollTop = node.scrollHeight;
  }, [list.messages, list.jobs, list.assets, list.selected_conversation_id]);

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void actions.send(false);
    }
  };
  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    if (event.clipboardData.files.length === 0) return;
    event.preventDefault();
    const first = event.clipboardData.files[0];
    if (first !== undefined && first.type.startsWith('image/')) void actions.importFile(first);
  };
  const onDrop = (event: DragEvent<HTMLElement>) => {
    event.preventDefault();
    actions.setDragging(false);
    const image = firstImage(event.dataTransfer?.files);
    if (image !== null) void actions.importFile(image);
  };
  const onStarter = async (key: string) => {
    await actions.applyStarter(t(key));
    textBox.current?.focus();
  };

  const panelClass = ['images-panel', state.dragging && 'is-dropping', state.railCollapsed && 'is-rail-collapsed']
    .filter(Boolean)
    .join(' ');
  const connClass = blocking ? 'images-conn is-bad' : reason === null ? 'images-conn is-ok' : 'images-conn';
  const connKey = blocking
    ? 'images.conn.blocked'
    : reason === 'WORKBENCH_CHECKING'
      ? 'images.conn.checking'
      : reason === 'WORKBENCH_BUSY'
        ? 'images.conn.busy'
        : 'images.conn.ok';
  const historyKey = state.railCollapsed ? 'images.history.expand' : 'images.history.collapse';

  return (
    <section
      className={panelClass}
      aria-label={t('section.images.title')}
      onDragOver={(event) => {
        event.preventDefault();
        if (!state.dragging) actions.setDragging(true);
      }}
      onDragLeave={() => actions.setDragging(false)}
      onDrop={onDrop}
    >
      <aside className="images-rail" id="images-history" hidden={state.railCollapsed}>
        <div className="images-rail__head">
          <span className="images-brand">{t('images.brand')}</span>
        </div>
        <button
          type="button"
          className="images-new"
          aria-label={t('images.newConversation')}
          disabled={state.loading}
          onClick={() => void actions.newConversation()}
        >
          {t('images.newConversationShort')}
        </button>
        {list.conversations.length === 0 ? (
          <p className="images-empty-rail">{t('images.noConversations')}</p>
        ) : (
          <ul className="images-conversations">
            {conversationsOf(list).map((entry) => (
              <li
                key={entry.id}
                className={entry.id === list.selected_conversation_id ? 'images-roll is-active' : 'images-roll'}
              >
                <button
                  type="button"
                  className="images-conversation"
                  aria-label={titleOf(entry)}
                  onClick={() => void actions.select(entry.id)}
                >
                  <span className="images-roll__name">{titleOf(entry)}</span>
                  <span className="images-roll__when">{timeLabel(entry.updated_at, language)}</span>
                </button>
                <button
                  type="button"
                  className="images-roll__kill"
                  aria-label={t('images.deleteConversation')}
                  onClick={() => actions.askDelete(entry.id)}
                >
                  ×
                </button>
              </li>
            ))}
          </ul>
        )}
        <div className="images-rail-foot">
          <span className={connClass}>{t(connKey)}</span>
          <button type="button" className="images-ghost" onClick={() => void actions.checkAgain()}>
            {t('images.refreshReady')}
          </button>
        </div>
      </aside>
      <div className={landing ? 'images-stage is-landing' : 'images-stage'}>
        <div className="images-mast">
          <h2>{titleOf(conversation)}</h2>
          <button
            type="button"
            className="images-rail-toggle"
            aria-label={t(historyKey)}
            title={t(historyKey)}
            aria-expanded={!state.railCollapsed}
            aria-controls="images-history"
            onClick={actions.toggleRail}
          >
            <ImageIcon name="history" />
          </button>
        </div>
        {blocking && reason !== null && (
          <div className="images-alert" role="status">
            <span>{t(BLOCKING_REASON_KEYS[reason] ?? 'images.error.failed')}</span>
            {readiness?.store_corrupt === true && (
              <button type="button" className="images-send" onClick={() => void actions.rebuild()}>
                {t('images.rebuild')}
              </button>
            )}
          </div>
        )}
        {warning && (
          <p className="images-warning" role="status">
            {t('images.editWarning')}
          </p>
        )}
        {!landing && (
          <div className="images-well" ref={well} aria-live="polite">
            <div className="images-thread">
              {thread.length === 0 ? (
                <>
                  {state.pendingText !== '' && (
                    <article className="images-bubble images-bubble--user">
                      <div className="images-who">{t('images.who.you')}</div>
                      <div className="images-paper">
                        <WithAddresses text={state.pendingText} />
                      </div>
                    </article>
                  )}
                  <article className="images-bubble">
                    <div className="images-who">{t('images.who.assistant')}</div>
                    <Progress textKey="images.phase.requesting" />
                  </article>
                </>
              ) : (
                thread.map((message) => (
                  <MessageView
                    key={message.id}
                    message={message}
                    workbench={workbench}
                    onQuote={(id) => actions.setReference({ id })}
                  />
                ))
              )}
            </div>
          </div>
        )}
        <div className="images-composer">
          <div className="images-composer-wrap">
            <Dials conversation={conversation} readiness={readiness} onOption={actions.setOption} />
            {draft.reference !== null && (
              <div className="images-ref-chip" role="group" aria-label={t('images.referenceLabel')}>
                <img src={assetAddress(draft.reference.id)} alt={t('images.referenceAlt')} />
                <span>{t('images.referenceChip')}</span>
                <button
                  type="button"
                  aria-label={t('images.clearReferenceShort')}
                  onClick={() => actions.setReference(null)}
                >
                  ×
                </button>
              </div>
            )}
            <div className="images-composer-shell">
              <textarea
                ref={textBox}
                rows={landing ? 3 : 1}
                aria-label={t('images.composerPlaceholder')}
                placeholder={t(landing ? 'images.emptyTitle' : 'images.composerInputHint')}
                value={draft.text}
                onChange={(event) => actions.setText(event.target.value)}
                onKeyDown={onKeyDown}
                onPaste={onPaste}
              />
              <div className="images-composer__toolbar">
                <div className="images-composer__tools">
                  <button
                    type="button"
                    className="images-ghost-btn"
                    aria-label={t('images.upload')}
                    title={t('images.upload')}
                    onClick={() => void actions.upload()}
                  >
                    <ImageIcon name="upload" />
                  </button>
                  {!busy && (
                    <button
                      type="button"
                      className="images-ghost-btn"
                      disabled={!canSubmit}
                      onClick={() => void actions.send(true)}
                    >
                      <ImageIcon name="spark" />
                      {t('images.imagine')}
                    </button>
                  )}
                </div>
                {busy ? (
                  <button type="button" className="images-send is-stop" onClick={actions.stop}>
                    <ImageIcon name="stop" />
                    {t('images.stop')}
                  </button>
                ) : (
                  <button
                    type="button"
                    className="images-send"
                    disabled={!canSubmit}
                    onClick={() => void actions.send(false)}
                  >
                    <ImageIcon name="send" />
                    {t('images.send')}
                  </button>
                )}
              </div>
            </div>
            {landing ? (
              <div className="images-suggest">
                <p className="images-suggest__label">{t('images.suggestions')}</p>
                <ul>
                  {STARTERS.map((starter) => (
                    <li key={starter.key}>
                      <button
                        type="button"
                        aria-label={t(`${starter.key}.label`)}
                        title={t(`${starter.key}.desc`)}
                        onClick={() => void onStarter(starter.key)}
                      >
                        <span className="images-suggest__thumb">
                          <img src={STARTER_PICTURES[starter.picture]} alt={t(`${starter.key}.label`)} loading="lazy" />
                        </span>
                        <span className="images-suggest__body">
                          <strong>{t(`${starter.key}.label`)}</strong>
                          <span>{t(`${starter.key}.desc`)}</span>
                        </span>
                      </button>
                    </li>
                  ))}
                </ul>
              </div>
            ) : (
              <p className="images-hint">{t('images.composerHint')}</p>
            )}
            {state.errorKey !== '' && (
              <p className="images-error" role="alert">
                {t(state.errorKey)}
              </p>
            )}
            {state.noticeKey !== '' && (
              <p className="images-notice" role="status">
                {t(state.noticeKey, { path: state.savedPath })}
              </p>
            )}
            {state.dragging && (
              <p className="images-drop" role="status">
                {t('images.dropHint')}
              </p>
            )}
          </div>
        </div>
      </div>
      {state.pendingDeletion !== null && (
        <ConfirmDialog
          title={t('images.deleteConfirmTitle')}
          description={t('images.deleteConfirm')}
          confirmLabel={t('images.deleteAction')}
          cancelLabel={t('images.deleteCancel')}
          danger
          onConfirm={() => void actions.confirmDelete()}
          onCancel={actions.cancelDelete}
        />
      )}
    </section>
  );
}

function Progress({ textKey }: { readonly textKey: string }) {
  const { t } = useLanguage();
  return (
    <p className="images-progress">
      <span className="images-dots" aria-hidden="true">
        <span />
        <span />
        <span />
      </span>
      {t(textKey)}
    </p>
  );
}

function MessageView({
  message,
  workbench,
  onQuote,
}: {
  readonly message: Message;
  readonly workbench: ReturnType<typeof useWorkbench>;
  readonly onQuote: (assetId: string) => void;
}) {
  const { t } = useLanguage();
  const { state, busy, canSubmit, actions } = workbench;
  const user = message.role === 'user';
  const reference = findAsset(state.list, message.reference_asset_id);
  const progress = progressKey(message.phase);
  const ids = new Set(message.job_ids ?? []);
  const jobs = jobsOf(state.list).filter((job) => ids.has(job.id));
  return (
    <article className={user ? 'images-bubble images-bubble--user' : 'images-bubble'}>
      <div className="images-who">{t(user ? 'images.who.you' : 'images.who.assistant')}</div>
      {reference !== null && (
        <div className="images-msg-ref">
          <img src={assetAddress(reference.id)} alt={t('images.referenceAlt')} />
          <span>{t('images.referenceChip')}</span>
        </div>
      )}
      {typeof message.visible_text === 'string' && message.visible_text !== '' && (
        <div className="images-paper">
          <WithAddresses text={message.visible_text} />
        </div>
      )}
      {progress !== null && <Progress textKey={progress} />}
      {typeof message.error_kind === 'string' && message.error_kind !== '' && (
        <p className="images-error">{t(errorKeyOf(message.error_kind))}</p>
      )}
      {jobs.map((job) => (
        <JobFigure
          key={job.id}
          job={job}
          asset={findAsset(state.list, job.output_asset_id)?.id ?? null}
          regenerateDisabled={busy || !canSubmit}
          onQuote={onQuote}
          onSave={actions.save}
          onRegenerate={(id) => void actions.regenerate(id)}
        />
      ))}
    </article>
  );
}

function JobFigure({
  job,
  asset,
  regenerateDisabled,
  onQuote,
  onSave,
  onRegenerate,
}: {
  readonly job: ImageJob;
  readonly asset: string | null;
  readonly regenerateDisabled: boolean;
  readonly onQuote: (assetId: string) => void;
  readonly onSave: (assetId: string) => Promise<void>;
  readonly onRegenerate: (jobId: string) => void;
}) {
  const { t } = useLanguage();
  return (
    <figure className="images-print">
      {asset !== null ? (
        <div className="images-print-frame">
          <img src={assetAddress(asset)} alt={t('images.generatedAlt')} />
          <div className="images-print-hover">
            <button
              type="button"
              className="images-quote-btn"
              aria-label={t('images.quote')}
              title={t('images.quote')}
              onClick={() => onQuote(asset)}
            >
              <ImageIcon name="quote" size={16} />
            </button>
          </div>
        </div>
      ) : (
        <div className="images-tray">{t(jobStatusKey(job.status))}</div>
      )}
      {typeof job.error_kind === 'string' && job.error_kind !== '' && <p>{t(errorKeyOf(job.error_kind))}</p>}
      <div className="images-print-actions">
        {asset !== null && (
          <>
            <button type="button" aria-label={t('images.quote')} title={t('images.quote')} onClick={() => onQuote(asset)}>
              <ImageIcon name="quote" />
            </button>
            <button type="button" aria-label={t('images.save')} title={t('images.save')} onClick={() => void onSave(asset)}>
              <ImageIcon name="download" />
            </button>
          </>
        )}
        <button
          type="button"
          aria-label={t('images.regenerate')}
          title={t('images.regenerate')}
          disabled={regenerateDisabled}
          onClick={() => onRegenerate(job.id)}
        >
          <ImageIcon name="refresh" />
        </button>
      </div>
    </figure>
  );
}

function Dials({
  conversation,
  readiness,
  onOption,
}: {
  readonly conversation: Conversation | null;
  readonly readiness: WorkbenchReadiness | null;
  readonly onOption: (option: 'chatModel' | 'imageModel' | 'size', value: string) => void;
}) {
  const { t } = useLanguage();
  const chatModels = readiness?.chat_models ?? [];
  const imageModels = readiness?.image_models ?? [];
  const chat = conversation?.selected_chat_model ?? '';
  const image = conversation?.selected_image_model ?? '';
  const size = conversation?.selected_size ?? '1024x1024';
  const emptyChat = t(conversation !== null ? 'images.ready.modelMissing' : 'images.dial.chat');
  const emptyImage = t(conversation !== null ? 'images.ready.modelMissing' : 'images.dial.image');
  const chatValue =
    chat !== '' ? chat : readiness !== null && chatModels.length === 0 ? t('images.ready.modelMissing') : t('images.dial.chat');
  const imageEntry = imageModels.find((entry) => entry.id === image);
  const imageValue =
    image !== ''
      ? (imageEntry?.display_name ?? image)
      : readiness !== null && imageModels.length === 0
        ? t('images.ready.modelMissing')
        : t('images.dial.image');
  const sizeValue = t(SIZE_LABEL_KEYS[size] ?? 'images.size.square');
  const pill = (name: string, icon: 'chat' | 'image' | 'ratio', value: string, select: ReactNode) => (
    <label className="images-dial" title={`${t(name)}: ${value}`}>
      <ImageIcon name={icon} />
      <span className="images-dial__value">{value}</span>
      {select}
    </label>
  );
  return (
    <div className="images-dials">
      {pill(
        'images.chatModel',
        'chat',
        chatValue,
        <select aria-label={t('images.chatModel')} value={chat} onChange={(event) => onOption('chatModel', event.target.value)}>
          {chat === '' && <option value="">{emptyChat}</option>}
          {chat !== '' && !chatModels.includes(chat) && <option value={chat}>{chat}</option>}
          {chatModels.map((id) => (
            <option key={id} value={id}>
              {id}
            </option>
          ))}
        </select>,
      )}
      {pill(
        'images.imageModel',
        'image',
        imageValue,
        <select aria-label={t('images.imageModel')} value={image} onChange={(event) => onOption('imageModel', event.target.value)}>
          {image === '' && <option value="">{emptyImage}</option>}
          {image !== '' && imageEntry === undefined && <option value={image}>{image}</option>}
          {imageModels.map((entry) => (
            <option key={entry.id} value={entry.id}>
              {entry.display_name}
            </option>
          ))}
        </select>,
      )}
      {pill(
        'images.size',
        'ratio',
        sizeValue,
        <select aria-label={t('images.size')} value={size} onChange={(event) => onOption('size', event.target.value)}>
          {SIZES.map((entry) => (
            <option key={entry} value={entry}>
              {t(SIZE_LABEL_KEYS[entry] ?? entry)}
            </option>
          ))}
        </select>,
      )}
    </div>
  );
}
