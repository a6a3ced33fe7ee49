// The message body editor (TipTap over ProseMirror). It reports every change
// as HTML, cleans what is pasted, hands pasted or dropped files to the caller
// (they become attachments) and lets the workbench insert HTML at the cursor.
import { EditorContent, useEditor, type Editor } from '@tiptap/react';
import StarterKit from '@tiptap/starter-kit';
import { Placeholder } from '@tiptap/extensions';
import { useImperativeHandle, type ReactNode, type Ref } from 'react';
import { cleanPastedHtml } from '../lib/pasteClean';

export interface EditorHandle {
  insertHtml: (html: string) => void;
  setHtml: (html: string) => void;
  html: () => string;
  focus: () => void;
  /** The selected range, its text (empty when nothing is selected) and the whole body's text. */
  selection: () => { from: number; to: number; text: string; all: string };
  /** Replaces a range (from selection()) by HTML. */
  replaceRange: (range: { from: number; to: number }, html: string) => void;
}

export function RichEditor({
  initialHtml,
  onChange,
  onFiles,
  handle,
  toolbarExtra,
  autoFocus,
}: {
  initialHtml: string;
  /** Puts the cursor at the start of the body once it is shown. */
  autoFocus?: boolean;
  onChange: (html: string) => void;
  onFiles: (files: File[]) => void;
  handle: Ref<EditorHandle>;
  /** Further controls at the end of the format toolbar. */
  toolbarExtra?: ReactNode;
}) {
  const editor = useEditor({
    extensions: [
      StarterKit.configure({ link: { openOnClick: false, autolink: true } }),
      Placeholder.configure({ placeholder: '在此输入正文…' }),
    ],
    content: initialHtml,
    autofocus: autoFocus ? 'start' : false,
    editorProps: {
      attributes: { class: 'compose-body min-h-full px-6 py-4 focus:outline-none', 'aria-label': '正文', 'data-testid': 'compose-body' },
      transformPastedHTML: cleanPastedHtml,
      handlePaste: (_view, event) => takeFiles(event.clipboardData, onFiles),
      handleDrop: (_view, event) => takeFiles((event as DragEvent).dataTransfer, onFiles),
      // ProseMirror cancels every Esc typed into it (preventDefault), which
      // reads as "used here" to the workbench. The editor has nothing to do
      // with Esc, so it is passed on untouched and closes the workbench like
      // anywhere else; during IME input Esc still belongs to the IME.
      handleDOMEvents: { keydown: (_view, event) => event.key === 'Escape' && !event.isComposing },
    },
    onUpdate: ({ editor: e }) => onChange(e.getHTML()),
  });

  useImperativeHandle(handle, () => commands(editor), [editor]);

  return (
    <div className="flex min-h-0 flex-1 flex-col">
      {editor ? <Toolbar editor={editor} extra={toolbarExtra} /> : null}
      <EditorContent editor={editor} className="scroll-thin min-h-0 flex-1 overflow-y-auto text-sm" />
    </div>
  );
}

function takeFiles(data: DataTransfer | null | undefined, onFiles: (files: File[]) => void): boolean {
  const files = data ? Array.from(data.files) : [];
  if (!files.length) return false;
  onFiles(files);
  return true;
}

function commands(editor: Editor | null): EditorHandle {
  return {
    insertHtml: (html) => editor?.chain().focus().insertContent(html).run(),
    setHtml: (html) => {
      editor?.commands.setContent(html, { emitUpdate: true });
    },
    html: () => editor?.getHTML() ?? '',
    focus: () => editor?.commands.focus(),
    selection: () => {
      if (!editor) return { from: 0, to: 0, text: '', all: '' };
      const { from, to } = editor.state.selection;
      const doc = editor.state.doc;
      return { from, to, text: doc.textBetween(from, to, '\n'), all: doc.textBetween(0, doc.content.size, '\n') };
    },
    replaceRange: (range, html) => editor?.chain().focus().insertContentAt(range, html).run(),
  };
}

function Toolbar({ editor, extra }: { editor: Editor; extra?: ReactNode }) {
  const b = (label: string, title: string, active: boolean, run: () => void, cls = '') => (
    <button
      key={title}
      type="button"
      title={title}
      aria-label={title}
      aria-pressed={active}
      onMouseDown={(e) => e.preventDefault()}
      onClick={run}
      className={`min-w-[1.75rem] rounded px-1.5 py-0.5 text-sm ${active ? 'bg-indigo-100 text-indigo-800' : 'text-gray-600 hover:bg-gray-100'} ${cls}`}
    >
      {label}
    </button>
  );
  const c = () => editor.chain().focus();
  return (
    <div className="flex flex-wrap items-center gap-0.5 border-b border-gray-100 px-4 py-1" role="toolbar" aria-label="格式">
      {b('B', '粗体', editor.isActive('bold'), () => c().toggleBold().run(), 'font-bold')}
      {b('I', '斜体', editor.isActive('italic'), () => c().toggleItalic().run(), 'italic')}
      {b('U', '下划线', editor.isActive('underline'), () => c().toggleUnderline().run(), 'underline')}
      {b('S', '删除线', editor.isActive('strike'), () => c().toggleStrike().run(), 'line-through')}
      <span className="mx-1 h-4 w-px bg-gray-200" />
      {b('H2', '标题', editor.isActive('heading', { level: 2 }), () => c().toggleHeading({ level: 2 }).run())}
      {b('•', '项目符号列表', editor.isActive('bulletList'), () => c().toggleBulletList().run())}
      {b('1.', '编号列表', editor.isActive('orderedList'), () => c().toggleOrderedList().run())}
      {b('❝', '引用', editor.isActive('blockquote'), () => c().toggleBlockquote().run())}
      {b('链接', '链接', editor.isActive('link'), () => {
        if (editor.isActive('link')) {
          c().unsetLink().run();
          return;
        }
        const href = window.prompt('链接地址', 'https://');
        if (href && /^(https?:|mailto:)/i.test(href.trim())) c().setLink({ href: href.trim() }).run();
      })}
      {b('⌫', '清除格式', false, () => c().unsetAllMarks().clearNodes().run())}
      {extra}
    </div>
  );
}
