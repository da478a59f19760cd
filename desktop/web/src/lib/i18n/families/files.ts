import type { Family } from './types';

// Why a file the user chose could not be saved (a log bundle, an exported configuration)
// or read (an imported configuration): one sentence per cause, naming the file.
const zhCN = {
  'files.write.file_no_permission': '无法保存 {path}：你没有在该位置写入的权限。请选择其他文件夹。',
  'files.write.file_read_only': '无法保存 {path}：所在的文件系统是只读的。请选择其他文件夹。',
  'files.write.file_no_space': '无法保存 {path}：磁盘空间已满。请释放空间或选择其他磁盘。',
  'files.write.file_folder_missing': '无法保存 {path}：所在的文件夹已不存在。请选择其他文件夹。',
  'files.write.file_folder_no_files': '无法保存 {path}：所在的文件夹存在，但不能在其中新建文件（例如 /proc 这样的系统文件夹）。请选择其他文件夹。',
  'files.write.file_missing': '无法保存 {path}：该位置已不存在。请选择其他文件夹。',
  'files.write.file_link': '无法保存 {path}：该位置是一个链接，不会通过链接写入。请换一个文件名。',
  'files.write.file_not_regular': '无法保存 {path}：该位置已有文件夹或其他非普通文件。请换一个文件名。',
  'files.write.file_failed': '无法保存 {path}：系统报告了写入错误。',
  'files.read.file_no_permission': '无法读取 {path}：你没有读取该文件的权限。',
  'files.read.file_read_only': '无法读取 {path}：所在的只读文件系统拒绝了读取。',
  'files.read.file_no_space': '无法读取 {path}：磁盘空间已满。',
  'files.read.file_folder_missing': '无法读取 {path}：所在的文件夹已不存在。',
  'files.read.file_folder_no_files': '无法读取 {path}：所在的文件夹是不存放普通文件的系统文件夹。',
  'files.read.file_missing': '无法读取 {path}：该文件已不存在。',
  'files.read.file_link': '{path} 是一个链接，不会通过链接读取。请直接选择它指向的文件。',
  'files.read.file_not_regular': '{path} 不是普通文件（而是文件夹、FIFO 或设备）。请选择一个普通文件。',
  'files.read.file_failed': '无法读取 {path}：系统报告了读取错误。',
};

const en: { readonly [K in keyof typeof zhCN]: string } = {
  'files.write.file_no_permission': 'Could not save {path}: you have no permission to write there. Choose another folder.',
  'files.write.file_read_only': 'Could not save {path}: its file system is read-only. Choose another folder.',
  'files.write.file_no_space': 'Could not save {path}: the disk is full. Free some space or choose another disk.',
  'files.write.file_folder_missing': 'Could not save {path}: its folder no longer exists. Choose another folder.',
  'files.write.file_folder_no_files':
    'Could not save {path}: its folder exists, but no new file can be made in it (a system folder such as /proc). Choose another folder.',
  'files.write.file_missing': 'Could not save {path}: that place no longer exists. Choose another folder.',
  'files.write.file_link': 'Could not save {path}: a link is in its place, and nothing is written through a link. Choose another name.',
  'files.write.file_not_regular': 'Could not save {path}: a folder or another special file is in its place. Choose another name.',
  'files.write.file_failed': 'Could not save {path}: the system reported a write error.',
  'files.read.file_no_permission': 'Could not read {path}: you have no permission to read it.',
  'files.read.file_read_only': 'Could not read {path}: its read-only file system refused the read.',
  'files.read.file_no_space': 'Could not read {path}: the disk is full.',
  'files.read.file_folder_missing': 'Could not read {path}: its folder no longer exists.',
  'files.read.file_folder_no_files': 'Could not read {path}: its folder is a system folder that holds no ordinary files.',
  'files.read.file_missing': 'Could not read {path}: the file no longer exists.',
  'files.read.file_link': '{path} is a link, and nothing is read through a link. Choose the file it points to.',
  'files.read.file_not_regular': '{path} is not a regular file (it is a folder, a FIFO or a device). Choose a regular file.',
  'files.read.file_failed': 'Could not read {path}: the system reported a read error.',
};

export const filesTexts: Family<typeof zhCN> = { 'zh-CN': zhCN, en };
